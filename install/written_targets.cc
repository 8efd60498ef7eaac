#include "written_targets.h"

const char *written_targets::source_of(const char *target, const struct stat &st) {
  if (auto named = by_name_.find(target); named != by_name_.end()) return named->second;
  if (st.st_nlink != 1) return nullptr;
  // A target of another name may be one written without its record: those
  // are looked at now, once each.
  for (const std::string &name : without_record_) {
    struct stat written;
    if (lstat(name.c_str(), &written) == 0)
      by_file_.emplace(std::make_pair(written.st_dev, written.st_ino), by_name_[name]);
  }
  without_record_.clear();
  auto found = by_file_.find({st.st_dev, st.st_ino});
  return found != by_file_.end() ? found->second : nullptr;
}

void written_targets::remember(const char *target, const struct stat *st, const char *source) {
  by_name_.emplace(target, source);
  if (st != nullptr)
    by_file_.emplace(std::make_pair(st->st_dev, st->st_ino), source);
  else
    without_record_.emplace_back(target);
}
