// Replacing an output file safely, also in a folder other users may write to.
//
// The bytes go to a hidden temporary file beside the output, created exclusively
// (O_CREAT | O_EXCL | O_NOFOLLOW) under a name with 16 random letters and digits, so a
// link or file someone planted under a name is never opened: the creation fails and the
// next random name is tried. Every write's result is checked, the file is synced to disk,
// renamed over the output (a link at the output's name is replaced, not followed) and the
// folder synced after. The file is created with mode 0666, so the finished file gets what
// a newly created file gets under the user's umask (and the folder's default ACL). A
// temporary file is renamed over the output, or removed on failure or on a signal, only
// while its name still leads to the very file this run created (same device and inode).
//
// In a folder with the sticky bit (like /tmp) nobody else can rename or remove the
// temporary file. In a folder without it, anyone who may write there can still rename,
// remove or replace any entry (ours during the write, and the finished output), and
// could swap an entry in the instant between our check and our rename or removal; they
// can never make the command open, write through or follow what they planted.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "corvel/cli/errors.h"

namespace corvel::cli {

class OutputFile {
public:
    // Opens `path`'s folder and creates the temporary file in it. Throws CliError (exit 2)
    // naming `path`, or Interrupted once a signal has asked the run to stop.
    explicit OutputFile(const std::string& path);
    // Removes the temporary file unless commit() succeeded.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Writes all of `data` at `offset`, retrying partial writes; returns the bytes written.
    // The first failure (errno; ENOSPC for a write that makes no progress) is kept and
    // fails commit(). Safe to call from several threads.
    std::size_t writeAt(const void* data, std::size_t size, int64_t offset);
    // Reads back what was written (some writers read their own file); returns the bytes read.
    std::size_t readAt(void* data, std::size_t size, int64_t offset) const;
    // The end of the furthest write.
    int64_t size() const;
    // The first write failure (an errno value), 0 if none.
    int error() const;

    // Syncs the file, renames it over the output and syncs the folder. Throws Interrupted
    // (the file is not renamed) once a signal has asked the run to stop, else CliError
    // (exit 2) naming the output; the temporary file is then removed and the output left
    // as it was, except when only the folder sync failed (the message says so).
    void commit();

    // The temporary file's name in the output's folder.
    const std::string& temporaryName() const { return temp_; }

private:
    void discard() noexcept;
    [[noreturn]] void fail(const std::string& what, int error);

    std::string path_, name_, temp_;
    int dirFd_ = -1;
    int fd_ = -1;
    int slot_ = -1;  // this file's entry among the temporaries removed on signals
    uint64_t device_ = 0, inode_ = 0;
    bool committed_ = false;
    std::atomic<int> error_{0};
    std::atomic<int64_t> end_{0};
};

// The name for the next temporary file in a folder whose names may be `nameMax` bytes:
// ".corvel-" and 16 random letters and digits from the system's random source (fewer in
// a folder with shorter names, so the temporary name fits wherever the output's does).
std::string randomTemporaryName(long nameMax);

// For tests: `source` gives the names to try, in order, before random ones ("" from it
// means a random name). An empty function restores random names only.
void setTemporaryNameSource(std::function<std::string()> source);

// Stopping on SIGINT, SIGTERM and SIGHUP (each unless it was ignored when the command
// started): the first of them removes the temporary files alive, lets no new one be
// created (creating one throws Interrupted) and is remembered; the run stops at its next
// check (throwIfStopped) and ends with exit code 128 + the signal. Once it has been
// handled the signals have their default action again: a second one ends the process at
// once. Threads holding a WakeOnStop are woken from blocked system calls. Installed
// once; later calls do nothing.
void stopOnSignals();

// Runs `start` with the stop signals blocked on this thread, for starting threads that do
// none of the command's own work (a library's workers, which inherit the mask): the
// signals then go to the threads that read, render and write, whose next check stops the
// run, and a second signal finds one of them to end the process at once.
void withStopSignalsHeld(const std::function<void()>& start);

// While one lives, its thread is woken from a system call it is blocked in once a signal
// has asked the run to stop (stopOnSignals): the call fails with EINTR, every 50 ms
// again while the run goes on, so that a job blocked in the file system (an open that
// waits, a hung network mount) reaches its next check. Only calls the kernel lets a
// signal interrupt end so. For the threads that read and write frames.
class WakeOnStop {
public:
    WakeOnStop();
    ~WakeOnStop();
    WakeOnStop(const WakeOnStop&) = delete;
    WakeOnStop& operator=(const WakeOnStop&) = delete;

private:
    int slot_ = -1;
};

// The signal that asked the run to stop, 0 while none has.
int stopSignal() noexcept;

// The run was stopped by a signal: exit code 128 + the signal (130 for SIGINT, 143 for
// SIGTERM, 129 for SIGHUP), message "interrupted by SIGTERM".
class Interrupted : public CliError {
public:
    explicit Interrupted(int signal);
    int signal() const { return signal_; }

private:
    int signal_;
};

// Throws Interrupted once a signal has asked the run to stop.
void throwIfStopped();

}  // namespace corvel::cli
