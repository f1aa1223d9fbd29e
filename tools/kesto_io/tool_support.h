#pragma once

// Pieces every subcommand of kesto-io uses: its error type, device memory, progress on a
// terminal, CRC texts and the CRC of a file region read through the library.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include <common/io/io_transport.h>

namespace kesto_tool {

// Exit statuses of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // a problem found, or an operation that failed
inline constexpr int kExitUsage = 2;    // arguments the tool does not accept

// Files `load` and `bench` keep in flight per disk directory (IoConfig::io_depth): a key set's
// disks are NVMe, whose queues one file at a time leaves mostly empty.
inline constexpr int kLoadIoDepth = 4;

// A failure the tool reports as one line, "kesto-io: WHAT", and exit status 1. The text
// names the file it concerns: given apart, as `path` and `reason`, what() is "PATH: REASON" and
// a --json run names the path in its own member.
class ToolError : public std::runtime_error {
 public:
  explicit ToolError(const std::string& what) : std::runtime_error(what), reason_(what) {}
  ToolError(const std::string& path, const std::string& reason)
      : std::runtime_error(path + ": " + reason), path_(path), reason_(reason) {}

  // The file or directory the failure concerns; empty when it was not given apart.
  const std::string& path() const { return path_; }
  // Why it failed; the whole text when no path was given apart.
  const std::string& reason() const { return reason_; }

 private:
  std::string path_;
  std::string reason_;
};

// `text` with the system's words for the error number it ends in: a text that ends in
// "(errno=N)", as the library's messages about a failed open do, gets ": " and strerror(N)
// appended, so that nobody has to look N up. The text itself is kept as it is, and any other
// text is returned unchanged.
std::string with_system_words(const std::string& text);

// `text`, a failure the library threw, in the tool's words: with_system_words(), and the
// library's "GDS policy requested ... but cuFile is not available" sentence told as
// gds_demanded_text() tells it, since its advice names the library's API, not the tool's options,
// and would suggest the policy that was in use. Any other text is returned as with_system_words()
// returns it.
std::string in_tool_words(const std::string& text);

// Why no cuFile driver is open, in a few words: "no cuFile library was found", "the cuFile library
// PATH lacks entry points", "the cuFile driver did not open: CU_FILE_... (N)". Loads cuFile the
// first time, as rtio::gds_driver_available() does.
std::string why_no_cufile_driver();

// The line that GPUDirect Storage is demanded and cannot be had: what demands it (ZOR_GDS_ENABLED
// set to a non-zero number, or --policy gds when `by_policy_option`), why no cuFile driver is
// open, and what would let the run go on through host staging.
std::string gds_demanded_text(bool by_policy_option);

// Why GPUDirect Storage carries no device read of a run under `policy`, when a person would not
// know it otherwise: ZOR_GDS_ENABLED set to a value that is no number, which reads as 0 and turns
// it off, or a cuFile library that is there whose driver does not open. Nothing when it is in use,
// when the policy or ZOR_GDS_ENABLED=0 rules it out as asked, or when the machine has no cuFile.
std::optional<std::string> gds_off_note(rtio::IoPolicy policy);

// Runs `body`; an exception other than ToolError leaves it as a ToolError whose text is
// "PATH: " and the exception's text in the tool's words (in_tool_words()), so that every failure
// names its file.
// Memory running out is not the file's fault: std::bad_alloc leaves as it came, for the
// subcommand to report.
template <typename Body>
auto naming_file(const std::string& path, Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const ToolError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    throw ToolError(path, in_tool_words(e.what()));
  }
}

// Prints "kesto-io: out of memory while WHAT SUBJECT" on stderr, allocating nothing, and keeps
// what it printed for the failure document of a --json run.
void report_out_of_memory(const char* what, const std::string& subject) noexcept;

// What the last report_out_of_memory() said: `what` (null when it was never called) and the
// subject, cut to fit a buffer of its own.
struct OutOfMemoryReport {
  const char* what = nullptr;
  const char* subject = "";
};
OutOfMemoryReport last_out_of_memory_report() noexcept;

// Runs a subcommand's `body` and returns its exit status; memory running out anywhere in it
// ends the run with report_out_of_memory(what, subject) and exit status 1, never an abort.
template <typename Body>
int reporting_out_of_memory(const char* what, const std::string& subject, Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    report_out_of_memory(what, subject);
    return kExitFailure;
  }
}

// The system's text for an errno value ("No space left on device"); safe on any thread.
std::string system_words(int error);

// CUDA device memory of one size, freed with the owner. Throws ToolError naming `what` when the
// runtime refuses the allocation or the clearing.
class DeviceMemory {
 public:
  enum class Contents {
    zeroed,  // no byte left unwritten can pass for data, and the first touch of every page is paid
             // now
    uninitialised,  // for a destination every byte of which is written and checked: no clearing
                    // pass
  };
  DeviceMemory(size_t size, const std::string& what, Contents contents = Contents::zeroed);
  ~DeviceMemory();
  DeviceMemory(DeviceMemory&& other) noexcept;
  DeviceMemory& operator=(DeviceMemory&&) = delete;
  DeviceMemory(const DeviceMemory&) = delete;
  DeviceMemory& operator=(const DeviceMemory&) = delete;

  void* get() const { return ptr_; }
  size_t size() const { return size_; }

 private:
  void* ptr_ = nullptr;
  size_t size_ = 0;
};

// Makes CUDA device `device` (--device) current for the calling thread, so that the buffers a
// subcommand allocates are on it and its own copies run there; throws ToolError naming the option
// for a device that does not exist or cannot be selected.
void select_device(int device);

// Copies host bytes into device memory; throws ToolError naming `what` on failure.
void copy_to_device(void* dst, const void* src, size_t size, const std::string& what);
// Copies device bytes into host memory; throws ToolError naming `what` on failure.
void copy_from_device(void* dst, const void* src, size_t size, const std::string& what);

// "step/total" progress of a long run, redrawn on one line of stderr. It draws only when
// stderr is a terminal, so pipes, files and tests see nothing of it.
class Progress {
 public:
  Progress(const char* label, size_t total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void step();
  // Prints `line` and a newline on stderr, on a line of its own above the progress.
  void print_line(const std::string& line) const;

 private:
  void draw() const;

  const char* label_;
  size_t total_;
  size_t done_ = 0;
  bool enabled_;
};

// Bytes done of a known total, the rate so far and the time left, redrawn on one line of stderr
// at most ten times a second. update() may be called from several threads at once and costs an
// atomic or two when no redraw is due. Draws only when stderr is a terminal.
class ByteProgress {
 public:
  ByteProgress(const char* label, uint64_t total);
  ~ByteProgress();
  ByteProgress(const ByteProgress&) = delete;
  ByteProgress& operator=(const ByteProgress&) = delete;

  // `done` bytes of the total are done; a value below one already seen changes nothing.
  void update(uint64_t done);
  // Draws the last state, with the rate over the whole run, and ends the line.
  void finish();

 private:
  void draw(uint64_t done, bool final);
  int64_t elapsed_ns() const;

  const char* label_;
  uint64_t total_;
  bool enabled_;
  bool finished_ = false;
  std::chrono::steady_clock::time_point start_;
  std::atomic<uint64_t> done_{0};
  std::atomic<int64_t> next_draw_ns_{0};
  std::mutex draw_mutex_;
};

// "12.3 MB": a byte count in decimal units, for people.
std::string human_bytes(uint64_t bytes);

// A size as a person reads it, in decimal and binary units both, since sizes are typed in binary
// units and rates are decimal: "4.29 GB (4.00 GiB)", "262.53 kB (256.38 KiB)"; below 1000
// bytes the count itself, "512 bytes", "1 byte".
std::string size_text(uint64_t bytes);

// The exact count and, from 1000 bytes on, the size in both units: "4294973440 bytes (4.29 GB,
// 4.00 GiB)", "512 bytes", "1 byte".
std::string bytes_text(uint64_t bytes);

// A count and its noun, singular for 1: counted(1, "key") is "1 key", counted(3, "key") "3
// keys"; `plural` for nouns that take another plural than "s" ("directories").
std::string counted(uint64_t n, const std::string& singular, const std::string& plural = {});

// printf on stdout that remembers why the first write that failed, failed: a text too long for
// stdio's buffer is written at once, and its error would be gone by the time close_stdout()
// flushes an empty buffer. All of the tool's output goes through here.
void print_out(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Sends what print_out() buffered on to stdout's file now, remembering why it failed as
// print_out() does.
void flush_out();

// Flushes and closes stdout, so that output lost on the way (a full disk, a closed pipe) is
// noticed before the tool reports success. Returns the system's words for the first failure,
// or nothing when everything printed reached stdout's file. Call once, when nothing more will
// be printed on stdout.
std::optional<std::string> close_stdout();

// "0x" and 8 upper-case hexadecimal digits: how the tool prints every CRC.
std::string crc_text(uint32_t crc);

// A file the tool opened itself, for reading: opened without blocking, so that a FIFO or a
// device put in its place cannot hang the open, and examined on the descriptor, so that what
// is checked is what is read.
class OpenedFile {
 public:
  // Throws ToolError ("PATH: cannot open: REASON") when it cannot be opened or examined, and
  // ToolError ("PATH: not a regular file") for anything but a regular file.
  explicit OpenedFile(const std::string& path);
  ~OpenedFile();
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;

  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }
  // A name that opens this very file for the library's transports: the descriptor's entry in
  // /proc/self/fd where the system has one, so that a file put at path() since is not what
  // they read; path() otherwise.
  std::string reopen_path() const;
  // Reads bytes [offset, offset + n); false, with errno set (EIO for a file that ends first),
  // when they cannot all be read.
  bool read(void* out, uint64_t offset, size_t n) const;

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// The size of the file at `path`, examined as OpenedFile does; throws as its constructor.
uint64_t file_size_of(const std::string& path);

// The CRC-32 of bytes [begin, end) of `file`, read in chunks. Throws ToolError naming the file
// when a read fails.
uint32_t region_crc(const OpenedFile& file, uint64_t begin, uint64_t end);

// `path` opened for host reads through the library; throws ToolError ("PATH: cannot open:
// REASON") when it cannot be.
std::unique_ptr<rtio::IoTransport> open_host_reader(const std::string& path);

// The CRC-32 of bytes [begin, end) of `file`, read in chunks. Throws ToolError naming the file
// when a read fails.
uint32_t region_crc(rtio::IoTransport& file, uint64_t begin, uint64_t end);

}  // namespace kesto_tool
