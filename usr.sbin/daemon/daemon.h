// daemon: runs one command detached from the caller's terminal and, with any
// supervision option, supervises it (pidfiles, output relay, restarts).
//
// One record, run_state, lives for the whole process and is passed by pointer
// to every operation.  Descriptors in it are -1 when closed; string fields
// point into the argument vector (or at the constant "daemon") and are never
// copied or freed.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <syslog.h>
#include <time.h>

#include <cstdarg>
#include <cstddef>
#include <string_view>

#include "event_queue.h"

struct pidfile_handle; // pidfile.h
struct file_writer;    // file_writer.h

// The one record of whether the supervisor is stopping: once RUN_STOPPING,
// always RUN_STOPPING, and no restart follows whatever restart_enabled says.
enum class run_mode : int {
  RUN_DETACH_ONLY = 0, // no supervision: the detached process becomes the command
  RUN_SUPERVISING = 1, // a child runs and is watched
  RUN_STOPPING = 2,    // a stop was asked for (SIGTERM, SIGINT, SIGQUIT): every process of the
                       // service was told to end, and is waited for; no restart
  RUN_CHILD_GONE = 3,  // the child has ended (or never started), no stop asked for; the cycle ends
};

// Size of the relay's line buffer; the data of a piece is at most
// LBUF_SIZE - 1 bytes.
inline constexpr std::size_t LBUF_SIZE = 4096;

// Exit statuses.
inline constexpr int EXIT_HELP = 0;           // -h
inline constexpr int EXIT_STARTED = 0;        // the waiting caller, once the command runs
inline constexpr int EXIT_FATAL = 1;          // usage, run-time and child failures; the supervisor's end
inline constexpr int EXIT_PIDFILE_OPEN = 2;   // a pidfile cannot be opened
inline constexpr int EXIT_PIDFILE_LOCKED = 3; // a pidfile is locked by a running process
inline constexpr int EXIT_BAD_PRIORITY = 4;   // unknown syslog priority name
inline constexpr int EXIT_BAD_FACILITY = 5;   // unknown syslog facility name
inline constexpr int EXIT_BAD_ARGUMENT = 6;   // invalid -M, -m, -R or --stop-timeout argument
inline constexpr int EXIT_OUTPUT_FILE = 7;    // the output file cannot be opened
// --foreground: the supervisor's end after a stop that was asked for, and
// the base added to the number of a signal that ended the command.
inline constexpr int EXIT_STOPPED = 0;
inline constexpr int EXIT_SIGNALED = 128;

// Bits of run_state::output_mask: which of the child's outputs go into the pipe.
inline constexpr int OUTPUT_STDOUT = 1;
inline constexpr int OUTPUT_STDERR = 2;

// A destination of the relay, written without ever blocking for good: a
// socket with send(), a pipe, FIFO or character device (a terminal, say)
// through a non-blocking twin of its own, anything else (a regular file) as
// it is.
struct relay_sink {
  int fd = -1;            // what is written to; -1 until the first use
  bool socket = false;    // written with send()
  bool nowait = false;    // a pipe or FIFO of which no twin could be opened: written with RWF_NOWAIT
  bool own = false;       // fd is a twin that the relay opened
  bool delegated = false; // a regular file (or a block device): written by the file writer's thread
  bool stuck = false;     // full when the stop's deadline passed: not tried again
};

// Everything the relay knows, for the whole process: the line buffer, what it
// knows of each destination, and the stop.  What it knows of the output file
// belongs to that file, so a reopen starts it afresh
// (relay_output_file_replaced), whatever number the new descriptor has.
struct relay_state {
  // The start of a line that has not been completed yet, across calls and
  // from one child to the next.  Data never reaches the last byte, which
  // stays NUL.
  char line_buffer[LBUF_SIZE] = {};
  std::size_t bytes_read = 0;
  // Complete lines of the reads of one call, bound for the output file in
  // one write (one write per wake-up, not one per line or read).  Empty
  // between calls.
  char file_batch[16 * LBUF_SIZE];
  std::size_t batch_len = 0;
  std::size_t bytes_consumed = 0; // read from the pipe so far
  bool trickle = false;           // the last wake-up found little in the pipe
  relay_sink file;
  file_writer *writer = nullptr; // started at the first write that it makes
  // What the writer has in hand, not yet settled (relay_settle_file): its
  // length with the newline first, whether there is one, and whether the
  // file was in the middle of a line before it.
  std::size_t file_pending = 0;
  bool file_pending_newline = false;
  bool file_pending_in_line = false;
  bool file_in_line = false; // the last byte written to the file is not a newline
  bool file_torn = false;    // ... and the rest of that line was lost
  relay_sink log;
  bool log_stream = false; // the log socket is a stream: records end in NUL
  bool line_cut = false;   // the last piece was an over-long line's, cut without its newline
  pid_t record_pid = 0;    // the pid that every record names, the supervisor's
  relay_sink standard_output;
  relay_sink standard_error; // the supervisor's own reports
  // The stop: from the first SIGTERM on, full destinations are waited for
  // only until stop_deadline (zero until then); what they did not take is
  // counted.
  timespec stop_deadline{};
  std::size_t dropped_pieces = 0;
  // --timestamps: when the line at the start of the buffer began to be read
  // and when the last read was made (the real-time clock); whether a piece
  // of the current line has gone out already, so that what follows starts
  // no line and gets no stamp of its own; the stamp's text up to its
  // seconds, made once for each second.
  timespec line_read_at{};
  timespec read_at{};
  bool mid_line = false;
  time_t stamp_second = -1;
  char stamp_text[32] = {};
  std::size_t stamp_text_len = 0;
  timespec last_stamp_at{}; // the last stamp made, whole
  char last_stamp[64] = {};
  std::size_t last_stamp_len = 0;
  bool standard_output_in_line = false; // the last byte written to standard output is not a newline
};

// The service and its stop.  The supervisor is the reaper of every orphaned
// descendant of its children (become_service_reaper), so every process of
// the service is a child of its own until it has collected it: a pid it
// signals cannot have been reused by a process outside the service.
struct stop_state {
  // --stop-timeout: seconds from the start of a stop to the SIGKILL of what
  // is left of the service; -1 without the option (the stop waits).
  int timeout_secs = -1;
  timespec began{};    // when the stop began; zero until then
  bool killed = false; // what was left got SIGKILL
  timespec killed_at{};
  bool gave_up = false; // processes killed that long ago are still not collected
  // No process of the service is left (the supervisor has no child): known
  // when a collection finds none.
  bool service_gone = true;
  // The service's processes other than the child that were told to end
  // (SIGTERM, SIGCONT) and are not collected yet: told once, not at every
  // SIGCHLD.  When full, newcomers are told again each time.
  static constexpr int MAX_TOLD = 64;
  pid_t told[MAX_TOLD] = {};
  int told_count = 0;
  timespec restart_at{}; // the end of the restart wait; zero outside it
};

// --restart-max-delay: restarts that back off while the command keeps
// ending soon after its start.
struct restart_backoff {
  int max_delay_secs = 0; // a run shorter than this is quick; 0: no back-off
  int quick_runs = 0;     // quick runs in a row, the last one included
  timespec child_began{}; // when the current or last child was started (monotonic)
  int delay_secs = 0;     // the delay of the restart wait in force (the report gives it)
};

struct run_state {
  int pipe_fd[2] = {-1, -1}; // [0] read end (supervisor), [1] write end (child)
  char **command_argv = nullptr;
  const char *child_pidfile = nullptr;      // -p
  const char *supervisor_pidfile = nullptr; // -P
  const char *output_file = nullptr;        // -o
  const char *syslog_tag = "daemon";        // -T
  const char *title = nullptr;              // -t; defaults to the command name
  const char *user = nullptr;               // -u
  struct pidfile_handle *supervisor_pidfile_handle = nullptr;
  struct pidfile_handle *child_pidfile_handle = nullptr;
  ::run_mode run_mode = ::run_mode::RUN_DETACH_ONLY;
  pid_t child_pid = 0; // -1 when there is no child
  int keep_workdir = 1;
  ::event_queue event_queue; // closed: fd -1
  int restart_delay_secs = 1;
  int output_mask = OUTPUT_STDOUT | OUTPUT_STDERR;
  int syslog_priority = LOG_NOTICE;
  int syslog_facility = LOG_DAEMON;
  int keep_std_fds = 1;
  int output_file_fd = -1;
  mode_t output_file_mode = 0600;
  bool restart_enabled = false;
  bool send_to_syslog = false;
  bool reopen_on_sighup = false;
  // The caller's working directory when output_file is relative and the
  // change-dir option moves the supervisor to /: a reopen on SIGHUP resolves
  // the path where the caller named it.  -1 otherwise (the current directory).
  int output_dir_fd = -1;
  // Until the start is complete, the end of the pipe on which this process
  // reports its start to the one who waits for it: in the detached process
  // the caller, in the first child the supervisor.  -1 afterwards, in the
  // caller and in later children.  Close-on-exec: the command's exec closes
  // it, which tells that the command runs.
  int start_report_fd = -1;
  relay_state relay;
  stop_state stop;
  // The supervisor's pid, which its children compare with their parent's:
  // a child whose supervisor is gone before the command runs does not run it.
  pid_t supervisor_pid = 0;
  bool timestamps = false;   // --timestamps
  bool report_exits = false; // --report-exits
  bool foreground = false;   // --foreground: the caller is the supervisor
  restart_backoff backoff;   // --restart-max-delay
  int child_wait_status = 0; // what waitpid gave for the child that ended last
};

// The signals the supervisor's queue watches: SIGHUP (reopen), the stop
// requests (SIGTERM, and SIGINT and SIGQUIT as stray ones), SIGCHLD, and the
// command's own SIGUSR1 and SIGUSR2, passed on to it.
inline constexpr int SUPERVISOR_SIGNALS[] = {SIGHUP, SIGTERM, SIGINT, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2};
inline constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGQUIT};

// True while the cycle that ends is to be followed by another: a restart
// option without a stop.
bool restart_follows(const run_state *state);

// ---- options.cc: the command line ----------------------------------------

// Reads the options and the command into *state, left to right; the first
// invalid option ends the process with its message and status.  Opens nothing.
void parse_command_line(run_state *state, int argc, char **argv);

// Writes the synopsis and the option summary to standard error and exits.
[[noreturn]] void usage(int status);

// Code of a syslog priority / facility name (exact, case-sensitive), or -1.
int syslog_priority_code(std::string_view name);
int syslog_facility_code(std::string_view name);

// Argument checks of -m, -R and -M: true and *out set when the text is valid.
bool parse_output_mask(const char *text, int *out);
bool parse_restart_delay(const char *text, int *out);
bool parse_output_file_mode(const char *text, mode_t *out);
bool parse_restart_max_delay(const char *text, int *out);
// --stop-timeout: decimal seconds, 0 or more, the whole text.
bool parse_stop_timeout(const char *text, int *out);

// True when the two paths name the same file: the same inode when both
// exist, the same resolved name when neither does.
bool same_file(const char *a, const char *b);

// ---- startup.cc: the start-up order, the orderly end -------------------------

// Remembers the caller's signal mask and every disposition, blocks the
// supervisor's signals (start_up unblocks them again in a caller that
// detaches), then ignores SIGHUP, SIGTERM, SIGPIPE and SIGXFSZ and sets
// SIGCHLD to its default.  The supervisor is born with the stray signals
// that nothing asks it for (SIGALRM and the like, the real-time ones)
// blocked beside its own, and ignores them once its first child is on its way
// (ignore_stray_signals).  Call once, first thing in main.
void save_caller_signals_and_ignore();

// The supervisor, once its first child no longer shares its dispositions:
// the stray signals are ignored from now on (and unblocked, so that they
// are discarded as they come).  Only the first call does anything.
void ignore_stray_signals();

// Gives back what save_caller_signals_and_ignore found (the mask and every
// disposition) but SIGHUP and SIGTERM, which get their default.  In a child, right
// before the command is executed.
void restore_caller_signals();

// Start-up in the invoking process, in order: output file, system log, both
// pidfiles (close-on-exec), detach.  Descriptors above 2 that the caller holds are
// closed once the output file is open.  Returns only with --foreground; the
// detached process goes on in daemon_main, and the caller waits for its
// start report (wait_for_start).  A failure before the detach ends the
// caller with status 7, 3 or 2, or 1 through cleanup_and_exit when
// detaching fails.
void start_up(run_state *state);

// The detached process (or, with --foreground, the caller itself) after the
// start-up: becomes the command without a supervisor, else sets up the
// supervisor and runs its cycles.  main.cc.
[[noreturn]] void daemon_main(run_state *state);

// Supervisor set-up after detaching: makes standard output unbuffered,
// blocks SUPERVISOR_SIGNALS, becomes the reaper of the service's orphans,
// writes the supervisor pidfile (a failure ends the start with status 2),
// builds the event queue with those signals, run_mode = RUN_SUPERVISING.
void set_up_supervisor(run_state *state);

// A start that failed after the detach: releases what the supervisor holds
// (both pidfiles removed) and exits with `status`, which the waiting caller
// then ends with.
[[noreturn]] void end_start(run_state *state, int status);

// The supervisor's orderly end: closes the queue, output file and pipe,
// removes both pidfiles, exits with supervisor_exit_status.
[[noreturn]] void cleanup_and_exit(run_state *state);

// The status of the supervisor's orderly end: 1; with --foreground 0 after
// a stop, else the last child's exit status (128 plus the signal's number
// when a signal ended it).
[[nodiscard]] int supervisor_exit_status(const run_state *state);

// Every failure that ends the supervisor after the detach: the report (the
// program's name, the message and, unless `errnum` is 0, ": " and its text)
// goes to the caller while it waits for the start, to the supervisor's
// standard error afterwards, never waited for; the child and every group of
// the service are told to end (end_service); both pidfiles are removed; the
// process exits with `status`.
[[noreturn]] void supervisor_fatal(run_state *state, int status, int errnum, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// ---- start_report.cc: the start report ---------------------------------------

// Room for a message of the start report (what is longer is cut).
inline constexpr std::size_t START_MESSAGE_SIZE = LBUF_SIZE - 1;

// The pipe of the start report, close-on-exec: [0] for the caller, [1] for
// the detached process (start_report_fd).  False with errno set.
[[nodiscard]] bool open_start_report(int report[2]);

// The caller, after the fork of the detach: waits until the command runs
// (the exec of the detached process, or complete_start) and exits with
// status 0, after printing the message that a complete start may bring; or
// until the start has failed, and then prints its message and ends with
// the detached process's status (a message that process wrote itself went
// to the standard error that the two share).
[[noreturn]] void wait_for_start(pid_t detached, int report_fd);

// The supervisor lets the waiting caller go with status 0 (with the
// close-fds option, once standard input, output and error are on
// /dev/null), once the first child has executed the command or, with a
// restart to follow, failed to; `told` is that failure's message, which the
// caller prints first.  No-op afterwards.
void complete_start(run_state *state, std::string_view told = {});

// A failure that ends the start after the detach: its message goes to the
// caller, who prints it and ends with the supervisor's status.  False when
// nobody waits any more (the start is complete).
bool tell_waiting_caller(const run_state *state, std::string_view message);

// With the close-fds option: standard input, output and error on /dev/null.
// False with errno set when that fails.
[[nodiscard]] bool close_standard_descriptors(const run_state *state);

// What the process that becomes the command knows of its own start.  On
// its stack: a supervisor's child may share the supervisor's memory until
// it has executed the command (spawn_child), and then writes nothing else.
struct command_start {
  const run_state *state;
  int report_fd;       // where the start is reported (the caller's pipe, the first child's to the supervisor), or -1
  bool output_in_pipe; // its standard output and error are the pipe's, as output_mask says
};

// In the process that is about to become the command: everything that could
// fail before the exec is done.  The exec itself closes report_fd.
void report_exec(const command_start *start);

// A failure of the process that was to become the command, before or at its
// exec: "daemon: " and the message (with ": " and the text of `errnum`
// unless it is 0) go to the one who waits for the start, and to standard
// error where nobody waits or where it goes into the pipe; then the process
// ends with `status` (_exit: nothing of the supervisor's runs).
[[noreturn]] void command_start_failed(const command_start *start, int status, int errnum, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// The handshake of the first cycle, which lets the caller go only once the
// first child's pidfile holds its pid and the child has executed the
// command.  open_first_child_report makes its pipe (both ends -1 after the
// first cycle); false with errno set.  The first child takes over the
// caller's start report (spawn_child); confirm_first_child runs in the
// supervisor: it waits until the command runs or the child has ended, and
// then collects it.
struct first_child_report {
  bool runs = false;   // the command was executed
  int status = 0;      // otherwise the child's exit status, and what it told
  int wait_status = 0; // what waitpid gave for it
  char message[START_MESSAGE_SIZE];
  std::size_t message_len = 0;
};
[[nodiscard]] bool open_first_child_report(const run_state *state, int confirm[2]);
[[nodiscard]] first_child_report confirm_first_child(pid_t child, int confirm_fd);

// ---- child.cc: the child side ------------------------------------------------

// The fork of a supervision cycle: the child leads a process group of its
// own, closes its copy of the queue, takes over the start report when
// confirm (the first child's report pipe) is open, writes the child
// pidfile, attaches its output to the pipe and executes the command.  Gives
// the child's pid, or -1 with errno set; returns only once the child has
// executed the command or ended when it shares the supervisor's memory (no
// user switch), at once otherwise.
[[nodiscard]] pid_t spawn_child(const run_state *state, const int confirm[2]);

// In a new child: routes its standard output and/or error into pipe_fd[1] as
// output_mask says and closes its copies of the pipe's descriptors; "dup2"
// ends it.
void attach_child_output(command_start *start);

// Switches to `user`, applies the close-fds option without a supervisor,
// reports the exec, gives back the caller's signal mask and dispositions
// and executes the command; every failure ends it through
// command_start_failed.  A supervisor's child wrote its pidfile before
// (spawn_child).  Does not return.
[[noreturn]] void exec_command(const command_start *start);

// Without a supervisor: the detached process becomes the command.
[[noreturn]] void become_command(const run_state *state);

// ---- eventloop.cc: the cycles of supervision -----------------------------------

// The start of a supervision cycle (OOM protection, pipe and read
// registration unless held over from the cycle before, fork; the child
// leads a process group of its own).  In the parent: true with child_pid
// set and service_gone false, pipe_fd[1] closed (held over with restart_enabled)
// and the title set; the first child is confirmed (confirm_first_child),
// which may find it ended.  False when fork failed: both pipe ends closed,
// child_pid -1, run_mode RUN_CHILD_GONE.  Never returns in the child.
bool start_cycle(run_state *state);

// One supervision cycle: start_cycle, then waits for events until the child
// has ended and, unless a restart follows, every process of the service has
// ended too; then relays what the pipe holds and closes it, or, when a
// restart follows, holds it over for the next child.  Returns at once when
// start_cycle failed.
void daemon_eventloop(run_state *state);

// Collects every process of the service that has ended (stop.service_gone
// once none is left); true when the child of child_pid was among them.
// While stopping, the child's process group is told to end while its
// leader, the child, is still uncollected (its number cannot be anyone
// else's then), and every process that came to the supervisor since is told
// too (or killed, once the stop's time is up).
bool reap_child(run_state *state);

// The child of child_pid has ended and was collected: child_pid -1, the
// child pidfile emptied at once (the pid is free for any process now), the
// title without a pid, and with a restart to follow, what the pipe holds
// relayed.
void child_ended(run_state *state);

// The restart decision: unless a restart follows, the supervisor ends
// (end_supervision); otherwise waits restart_delay_secs (relaying the pipe
// held over, SIGHUP reopens, a stop request stops as in a cycle) and returns.
void daemon_sleep(run_state *state);

// The one stop, from whatever state the supervisor is in (a child running,
// the child ended and its workers running on, the restart wait): no restart
// follows; the child and every other process of the service get SIGTERM and
// SIGCONT; the pipe's write end is let go; the relay's deadline for
// destinations starts; with --stop-timeout the SIGKILL of what is left is
// due that long after.  Further requests change nothing.
void begin_stop(run_state *state);

// The supervisor's end after the cycles: what the pipe still holds is
// relayed, dropped lines reported, then cleanup_and_exit.
[[noreturn]] void end_supervision(run_state *state);

// The service ends with the supervisor, which will not wait for it: the
// child and every other process of the service get SIGTERM and SIGCONT, as
// a stop gives them (the command, whose supervisor is gone then, gets SIGKILL
// from the kernel: see exec_command).
void end_service(run_state *state);

// Empties the child pidfile in place; failures ignored.
void pidfile_truncate(run_state *state);

// ---- relay.cc: the child's output ------------------------------------------------

// Sends the first len bytes of the line buffer to the system log, the output
// file and/or standard output; len <= LBUF_SIZE.
void do_output(std::size_t len, run_state *state);

// After a read event: relays what the pipe (non-blocking) holds, read after
// read into the line buffer's free space until a read finds no more, but at
// most one file batch per call, so that a child writing without pause
// cannot keep signals out; the complete lines of all those reads go to the
// output file in one write.  True while more can follow; false at end of
// stream (after the unterminated rest of the last line) or on a read error
// (warned; the buffered bytes stay).
bool relay_pending(int fd, run_state *state);

// After the child has ended: relays what the pipe holds at this moment, then
// the unterminated rest of the buffer.  Never waits for an end of stream, which
// a descendant of the command that holds the write end could delay for ever.
void drain_child_output(int fd, run_state *state);

// The stop's one deadline, 2 s after the first call (the event loop's
// SIGTERM, or a SIGTERM that the relay finds pending while it waits for a
// destination); from then on a destination that does not take a piece is
// waited for until the deadline, then the piece is dropped and counted.
// Gives the milliseconds left until then.
long relay_begin_stop(run_state *state);

// Waits for fd to be readable as a destination is waited for: without limit
// until a stop is asked for (a stop signal found pending is left for the
// event loop), then until the stop's deadline.  False once it has passed.
[[nodiscard]] bool relay_wait_readable(int fd, run_state *state);

// When the stop began for the relay (relay_begin_stop's first call, which
// may come while a destination is waited for, before the event loop takes
// the request).
timespec relay_stop_began(const run_state *state);

// A new descriptor for the output file (reopen_output_file): what the relay
// knew of the old one goes; a line that the old file was left in the middle
// of is not ended in a new file (`same_file` false).
void relay_output_file_replaced(run_state *state, bool same_file);

// Waits for the output file's writes handed to its writer, as for a full
// destination, and takes their outcome (warnings for the lines they did not
// write, a torn line): before the file is replaced or closed, and before
// the supervisor ends.
void relay_settle_file(run_state *state);

// The descriptor that is readable once the output file's writer has ended
// its writes (-1 before it started), and what the event loop does then.
int relay_file_writer_fd(const run_state *state);
void relay_file_writer_event(run_state *state);

// A run of the command has ended and another follows: a line it left
// unterminated in the output file is ended before the next run's output.
void relay_end_run(run_state *state);

// One line of the supervisor's own (text, ended by a newline) to the
// destinations of the command's output: a record of the system log (which
// names the supervisor's pid), the output file and standard output, each
// with the line the command left unterminated ended first, and with
// --timestamps the time now.
void relay_supervisor_line(run_state *state, const char *text, std::size_t len);

// Reports the count of dropped lines, if any, once: to the output file, or
// to standard error when the file does not take it.
void report_dropped_lines(run_state *state);

// A report in the form of warn(3) in text (size >= 2): the program's name,
// ": ", the message and, with `errnum` not 0, ": " and its text, cut to fit
// and always ended by a newline.  Gives its length.
[[gnu::format(printf, 4, 0)]] std::size_t format_report(char *text, std::size_t size, int errnum, const char *format,
                                                        va_list args);

// Writes a report to the supervisor's standard error at once or not at all.
void supervisor_report(run_state *state, const char *text, std::size_t len);

// The supervisor's own warnings, in the form of warn(3), on its standard
// error without ever blocking: a report that the standard error does not
// take at once is dropped, never waited for.  errno is kept.
[[gnu::format(printf, 2, 3)]] void supervisor_warn(run_state *state, const char *format, ...);

// ---- output_file.cc: the output file ----------------------------------------

// Opens output_file for appending (O_CLOEXEC, output_file_mode, the current
// umask; a relative path under output_dir_fd when set, else under the working
// directory; a link in its place followed only when it is root's or ours,
// open_following_trusted_links); gives the descriptor or -1 with errno set.  Never blocks: a
// FIFO that nobody reads fails with ENXIO.
// Shared by start-up and reopen_output_file.
int open_output_file(const run_state *state);

// Replaces output_file_fd by a new descriptor for output_file.  When the open
// fails it warns "open: " and the path, and keeps the file it had, to try
// again next time.
void reopen_output_file(run_state *state);
