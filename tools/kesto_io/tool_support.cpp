/*
 * Gives the subcommands their shared groundwork: CUDA buffers and copies, failure texts, checked
 * output on stdout, progress lines on stderr, size formatting, and file reads with their CRC.
 * Failures mostly leave as ToolError, with errno values worded by system_words() and library
 * messages by in_tool_words(). Two pieces of state outlive a call: the last out-of-memory report,
 * and the first stdout error, which print_out() and flush_out() record and close_stdout() reports
 * at the end. OpenedFile holds one descriptor from its checks through its reads, and region_crc()
 * works through it or through a library transport.
 */
#include "tool_support.h"

#include <cuda_runtime_api.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <vector>

#include <common/io/crc32.h>
#include <common/io/cufile_errors.h>
#include <common/io/cufile_loader.h>
#include <common/io/io_config.h>
#include <common/io/io_transport.h>

namespace kesto_tool {

DeviceMemory::DeviceMemory(size_t size, const std::string& what, Contents contents) : size_(size) {
  const cudaError_t error = cudaMalloc(&ptr_, size);
  if (error != cudaSuccess) {
    ptr_ = nullptr;
    throw ToolError(what, "cannot allocate " + std::to_string(size) +
                              " bytes of device memory: " + cudaGetErrorString(error));
  }
  if (contents == Contents::uninitialised) return;
  const cudaError_t cleared = cudaMemset(ptr_, 0, size);
  if (cleared != cudaSuccess) {
    // A constructor that throws never reaches its destructor, so the allocation has to be freed
    // here.
    cudaFree(ptr_);
    ptr_ = nullptr;
    throw ToolError(what,
                    std::string("cannot clear device memory: ") + cudaGetErrorString(cleared));
  }
}

DeviceMemory::~DeviceMemory() {
  if (ptr_ != nullptr) cudaFree(ptr_);
}

DeviceMemory::DeviceMemory(DeviceMemory&& other) noexcept : ptr_(other.ptr_), size_(other.size_) {
  // The source must forget the pointer, or both destructors would free the same memory.
  other.ptr_ = nullptr;
  other.size_ = 0;
}

void copy_to_device(void* dst, const void* src, size_t size, const std::string& what) {
  const cudaError_t error = cudaMemcpy(dst, src, size, cudaMemcpyHostToDevice);
  if (error != cudaSuccess) {
    throw ToolError(what,
                    std::string("cannot copy to device memory: ") + cudaGetErrorString(error));
  }
}

void select_device(int device) {
  int count = 0;
  const cudaError_t counted = cudaGetDeviceCount(&count);
  if (counted != cudaSuccess) {
    throw ToolError(std::string("cannot count the CUDA devices: ") + cudaGetErrorString(counted));
  }
  // With two devices, 0 and 1 pass and 2 is refused here, with a message that gives the count.
  if (device < 0 || device >= count) {
    throw ToolError("--device " + std::to_string(device) +
                    ": no such CUDA device (this machine has " + std::to_string(count) + ")");
  }
  const cudaError_t selected = cudaSetDevice(device);
  if (selected != cudaSuccess) {
    throw ToolError("--device " + std::to_string(device) + ": " + cudaGetErrorString(selected));
  }
}

void copy_from_device(void* dst, const void* src, size_t size, const std::string& what) {
  const cudaError_t error = cudaMemcpy(dst, src, size, cudaMemcpyDeviceToHost);
  if (error != cudaSuccess) {
    throw ToolError(what,
                    std::string("cannot copy from device memory: ") + cudaGetErrorString(error));
  }
}

namespace {

// What the last out-of-memory report said, kept without allocating.
const char* out_of_memory_what = nullptr;
char out_of_memory_subject[4096] = "";

}  // namespace

void report_out_of_memory(const char* what, const std::string& subject) noexcept {
  std::fprintf(stderr, "kesto-io: out of memory while %s%s%s\n", what, subject.empty() ? "" : " ",
               subject.c_str());
  // Only the pointer is kept, so `what` must outlive the report, as a string literal does. The
  // subject is copied, since its string may be gone by the time the report is read.
  out_of_memory_what = what;
  std::snprintf(out_of_memory_subject, sizeof out_of_memory_subject, "%s", subject.c_str());
}

OutOfMemoryReport last_out_of_memory_report() noexcept {
  // The subject points into the static buffer, so the next report overwrites what an earlier
  // caller received.
  return {out_of_memory_what, out_of_memory_subject};
}

std::string system_words(int error) {
  char buffer[256];
  // The returned pointer may refer to `buffer` or to a fixed string elsewhere; building the
  // std::string copies the text before `buffer` goes away.
  return strerror_r(error, buffer, sizeof buffer);  // the GNU form returns the text
}

std::string with_system_words(const std::string& text) {
  static const std::string kOpen = "(errno=";
  if (text.empty() || text.back() != ')') return text;
  // For "x (errno=2)" the mark is at 2, the digits start at 9 and the closing parenthesis is at
  // 10, so the loop reads just the "2".
  const size_t open = text.rfind(kOpen);
  if (open == std::string::npos) return text;
  const size_t first_digit = open + kOpen.size();
  const size_t end = text.size() - 1;
  // "(errno=)" has no digits; without this test it would be read as error 0.
  if (first_digit == end) return text;
  int number = 0;
  for (size_t i = first_digit; i < end; ++i) {
    const char c = text[i];
    // A number no errno can be is left alone, and so is one that would overflow.
    if (c < '0' || c > '9' || number > (std::numeric_limits<int>::max() - 9) / 10) return text;
    // The limit above is 214748363, so the largest value formed here is 2147483639, which still
    // fits a 32-bit int.
    number = number * 10 + (c - '0');
  }
  return text + ": " + system_words(number);
}

namespace {

// What the factory throws when GPUDirect Storage is demanded and no cuFile driver is open.
constexpr char kGdsDemandedByLibrary[] =
    "[IoTransport] GDS policy requested (IoPolicy::gds or ZOR_GDS_ENABLED=1) but cuFile is not "
    "available. Install nvidia-gds or use IoPolicy::auto_.";

// Whether the whole of `value` is one decimal number as strtol reads it, as the library tells a
// switch set as meant from one that is not: blanks, a sign, digits, and blanks after them.
bool is_decimal_number(const char* value) {
  // The casts matter because the ctype functions are undefined for negative char values. " +12 "
  // passes; "", "1x" and "0x10" do not. The size of the number is not checked.
  const char* p = value;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p == '+' || *p == '-') ++p;
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  return *p == '\0';
}

// "ZOR_GDS_ENABLED=1", or with a value that is no number, in quotes: ZOR_GDS_ENABLED="true".
std::string switch_setting() {
  const char* value = std::getenv("ZOR_GDS_ENABLED");
  if (value == nullptr) return "ZOR_GDS_ENABLED unset";
  if (is_decimal_number(value)) return std::string("ZOR_GDS_ENABLED=") + value;
  return std::string("ZOR_GDS_ENABLED=\"") + value + "\"";
}

}  // namespace

std::string in_tool_words(const std::string& text) {
  std::string words = with_system_words(text);
  // The library's sentence must match character for character; if its wording differs, find()
  // fails and the text passes through with only the system's words added.
  const size_t at = words.find(kGdsDemandedByLibrary);
  if (at == std::string::npos) return words;
  // The - 1 leaves out the array's terminating null. --policy gds is blamed only when the switch
  // does not read as 1, for then the switch alone explains the demand.
  return words.replace(at, sizeof kGdsDemandedByLibrary - 1,
                       gds_demanded_text(rtio::gds_env_enabled() != 1));
}

std::string why_no_cufile_driver() {
  // The questions run from the library file to its entry points to the driver, so the first
  // obstacle is the one named. It is meant for when no driver is open: a loaded library always
  // gets one of the last two answers.
  const rtio::CuFileProbeReport& probe = rtio::cufile_probe_report();
  if (probe.library_path.empty()) return "no cuFile library was found";
  if (!probe.loaded) return "the cuFile library " + probe.library_path + " lacks entry points";
  const int status = rtio::gds_driver_open_status();
  if (status < 0) return "the cuFile driver is not usable in this process";
  return "the cuFile driver did not open: " + rtio::cufile_error_text(status);
}

namespace {

// What would give this machine GPUDirect Storage, as far as the tool can tell.
std::string what_gives_gds() {
  const rtio::CuFileProbeReport& probe = rtio::cufile_probe_report();
  if (probe.library_path.empty()) return "install nvidia-gds";
  if (!probe.loaded) return "install a complete cuFile (nvidia-gds)";
  return "make the cuFile driver open (kesto-io check shows its answer)";
}

}  // namespace

std::string gds_demanded_text(bool by_policy_option) {
  const bool by_switch = rtio::gds_env_enabled() == 1;
  std::string who;
  std::string instead;
  if (by_switch) {
    who = switch_setting();
    instead = "unset ZOR_GDS_ENABLED or set it to 0";
  }
  // With neither cause given, the policy option is named, so the sentence always has a subject.
  // With both it reads "ZOR_GDS_ENABLED=1 and --policy gds demand", and the advice joins both
  // remedies.
  if (by_policy_option || !by_switch) {
    who += std::string(who.empty() ? "" : " and ") + "--policy gds";
    instead += std::string(instead.empty() ? "" : ", and ") + "use --policy auto";
  }
  return who + (by_switch && by_policy_option ? " demand" : " demands") +
         " GPUDirect Storage, but no cuFile driver is open: " + why_no_cufile_driver() + "; " +
         what_gives_gds() + ", or " + instead + " to use host staging instead";
}

std::optional<std::string> gds_off_note(rtio::IoPolicy policy) {
  if (policy == rtio::IoPolicy::staged || policy == rtio::IoPolicy::mmap) return std::nullopt;
  const char* value = std::getenv("ZOR_GDS_ENABLED");
  const int setting = rtio::gds_env_enabled();
  // A plain 0 was asked for and needs no note. A value such as "true" also reads as 0, and that is
  // the surprise worth reporting.
  if (setting == 0) {
    if (value == nullptr || is_decimal_number(value)) return std::nullopt;
    return "off: " + switch_setting() +
           " is not a number, so it reads as 0, which turns GPUDirect Storage off; set it to 1 "
           "(on) or 0 (off), or unset it";
  }
  if (rtio::gds_driver_available()) return std::nullopt;
  // This comes after the driver test: a machine without the library has nothing to explain, while
  // one whose library is there but unusable does.
  if (rtio::cufile_probe_report().library_path.empty()) return std::nullopt;
  return "not used: " + why_no_cufile_driver() + ", so host staging carries device reads";
}

namespace {

// The errno of the first failed write to stdout that print_out() saw; 0 while there was none.
int first_stdout_error = 0;

}  // namespace

void print_out(const char* format, ...) {
  // Clearing errno keeps an older error from being taken for this write's. If the write fails and
  // sets none, EIO stands in, so that the record is never 0 after a failure.
  errno = 0;
  std::va_list arguments;
  va_start(arguments, format);
  const int printed = std::vfprintf(stdout, format, arguments);
  va_end(arguments);
  if (printed < 0 && first_stdout_error == 0) first_stdout_error = errno != 0 ? errno : EIO;
}

void flush_out() {
  errno = 0;
  // Only the first failure is stored; later ones may merely follow from it.
  if (std::fflush(stdout) != 0 && first_stdout_error == 0)
    first_stdout_error = errno != 0 ? errno : EIO;
}

std::optional<std::string> close_stdout() {
  // std::cout (CLI11's help) hands its bytes straight on to stdout's buffer, so this one flush
  // sends them all and sees the system's error, if any.
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  // A recorded error wins over this flush's, being the earlier one. errno is read here, before the
  // calls below can change it.
  int error = first_stdout_error != 0 ? first_stdout_error : flushed ? 0 : errno;
  // The error flags also remember a write that failed elsewhere, when a buffer ran full.
  const bool failed_before = std::ferror(stdout) != 0 || !std::cout.flush().good();
  errno = 0;
  // Closing can fail even after a good flush, so its result counts too, but only when no earlier
  // error is known.
  if (std::fclose(stdout) != 0 && error == 0) error = errno;
  if (error != 0) return system_words(error);
  if (failed_before) return std::string("an earlier write failed");
  return std::nullopt;
}

// Only the label's pointer is kept, so the text must outlive the object. The first draw shows
// 0/total before any step is done.
Progress::Progress(const char* label, size_t total)
    : label_(label), total_(total), enabled_(::isatty(STDERR_FILENO) == 1) {
  draw();
}

Progress::~Progress() {
  if (enabled_) std::fputc('\n', stderr);
}

void Progress::step() {
  ++done_;
  // About a hundred redraws per run, however many steps it has.
  const size_t every = std::max<size_t>(1, total_ / 100);
  // A total of 250 redraws at every second step. Below 100 the division gives 0, and the minimum
  // of 1 keeps the remainder defined. The second test makes sure the final count is shown.
  if (done_ % every == 0 || done_ == total_) draw();
}

void Progress::print_line(const std::string& line) const {
  if (enabled_) std::fputs("\r\033[K", stderr);  // clears the progress line
  std::fprintf(stderr, "%s\n", line.c_str());
  // The cleared progress line is drawn again below the printed one.
  draw();
}

void Progress::draw() const {
  if (!enabled_) return;
  std::fprintf(stderr, "\r%s %zu/%zu", label_, done_, total_);
  std::fflush(stderr);
}

ByteProgress::ByteProgress(const char* label, uint64_t total)
    : label_(label),
      total_(total),
      enabled_(::isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()) {}

ByteProgress::~ByteProgress() {
  // finish() has already ended the line; this newline is for a run that leaves early, by an
  // exception for example.
  if (enabled_ && !finished_) std::fputc('\n', stderr);
}

int64_t ByteProgress::elapsed_ns() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              start_)
      .count();
}

void ByteProgress::update(uint64_t done) {
  if (!enabled_) return;
  uint64_t seen = done_.load(std::memory_order_relaxed);
  // Raises done_ to the larger value. A failed exchange reloads `seen`, so the loop stops once
  // another thread has stored as much or more.
  while (seen < done && !done_.compare_exchange_weak(seen, done, std::memory_order_relaxed)) {
  }
  constexpr int64_t kRedrawNs = 100000000;
  const int64_t now = elapsed_ns();
  int64_t due = next_draw_ns_.load(std::memory_order_relaxed);
  // One thread wins each redraw: if it is due at 200 ms and now is 250 ms, the winner moves the
  // mark to 350 ms and the others return. The mark starts at 0, so the first update draws at once.
  if (now < due || !next_draw_ns_.compare_exchange_strong(due, now + kRedrawNs)) return;
  // A worker never waits for the terminal: if another thread is still drawing, this redraw is
  // dropped and a later one shows the progress.
  const std::unique_lock<std::mutex> lock(draw_mutex_, std::try_to_lock);
  if (lock.owns_lock()) draw(done_.load(std::memory_order_relaxed), false);
}

// Call it after the last update(), which does not look at finished_ and could draw again below the
// ended line. Unlike update(), it waits for the lock, so the final state is not skipped. A second
// call does nothing.
void ByteProgress::finish() {
  if (!enabled_ || finished_) return;
  const std::lock_guard<std::mutex> lock(draw_mutex_);
  draw(done_.load(std::memory_order_relaxed), true);
  std::fputc('\n', stderr);
  finished_ = true;
}

void ByteProgress::draw(uint64_t done, bool final) {
  const double seconds = static_cast<double>(elapsed_ns()) / 1e9;
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
  char left[32] = "";
  if (final) {
    std::snprintf(left, sizeof left, "done in %.2f s", seconds);
  } else if (rate > 0 && done < total_) {
    const auto secs =
        static_cast<unsigned long long>(static_cast<double>(total_ - done) / rate + 0.5);
    std::snprintf(left, sizeof left, "%llu:%02llu left", secs / 60, secs % 60);
  }
  std::fprintf(stderr, "\r\033[K%s %s of %s, %.2f GB/s, %s", label_, human_bytes(done).c_str(),
               human_bytes(total_).c_str(), rate / 1e9, left);
  std::fflush(stderr);
}

std::string human_bytes(uint64_t bytes) {
  const char* units[] = {"B", "kB", "MB", "GB", "TB", "PB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // 12345678 is divided twice, to 12.345678, and shows as "12.3 MB". The second test stops at PB,
  // however large the value.
  while (value >= 1000.0 && unit + 1 < sizeof units / sizeof units[0]) {
    value /= 1000.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
  return text;
}

namespace {

// `bytes`, at least 1000, in the largest unit of `units` (each `base` times the one before) that
// shows it at 1.00 or more with two decimals; rounding never shows a unit's base ("1000.00 kB"
// is "1.00 MB").
std::string scaled(uint64_t bytes, double base, const char* const (&units)[6]) {
  double value = static_cast<double>(bytes) / base;
  size_t unit = 1;
  // The test uses the rounded value: 999999 bytes are 999.999 kB, which would print as 1000.00, so
  // one more division makes it "1.00 MB". At the last unit the number simply grows.
  while (std::round(value * 100.0) >= base * 100.0 && unit + 1 < std::size(units)) {
    value /= base;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.2f %s", value, units[unit]);
  return text;
}

std::string decimal_size(uint64_t bytes) {
  static const char* const kUnits[] = {"bytes", "kB", "MB", "GB", "TB", "PB"};
  return scaled(bytes, 1000.0, kUnits);
}

std::string binary_size(uint64_t bytes) {
  static const char* const kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB"};
  return scaled(bytes, 1024.0, kUnits);
}

}  // namespace

std::string size_text(uint64_t bytes) {
  // scaled() starts at the second unit and expects at least 1000 bytes, so smaller counts must be
  // handled here.
  if (bytes < 1000) return counted(bytes, "byte");
  return decimal_size(bytes) + " (" + binary_size(bytes) + ")";
}

std::string bytes_text(uint64_t bytes) {
  if (bytes < 1000) return counted(bytes, "byte");
  return counted(bytes, "byte") + " (" + decimal_size(bytes) + ", " + binary_size(bytes) + ")";
}

std::string counted(uint64_t n, const std::string& singular, const std::string& plural) {
  // Only 1 takes the singular, so zero gives "0 keys".
  return std::to_string(n) + " " + (n == 1 ? singular : plural.empty() ? singular + "s" : plural);
}

std::string crc_text(uint32_t crc) {
  // Room for "0x", eight digits and the terminating null.
  char text[11];
  std::snprintf(text, sizeof text, "0x%08X", crc);
  return text;
}

OpenedFile::OpenedFile(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw ToolError(path, "cannot open: " + system_words(errno));
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    // errno is saved because close() may change it. The descriptor is closed by hand, since the
    // destructor does not run for a constructor that throws.
    const int error = errno;
    ::close(fd_);
    throw ToolError(path, "cannot open: " + system_words(error));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd_);
    throw ToolError(path, "not a regular file");
  }
  // The size is the one at opening time; it does not follow a file that grows or shrinks later.
  size_ = static_cast<uint64_t>(st.st_size);
}

OpenedFile::~OpenedFile() { ::close(fd_); }

std::string OpenedFile::reopen_path() const {
  const std::string own = "/proc/self/fd/" + std::to_string(fd_);
  struct stat named {};
  struct stat opened {};
  // stat() follows the /proc link, and equal device and inode numbers prove it leads to the open
  // file. The name is good only while this object lives, because the descriptor's number can be
  // reused after the close.
  const bool same = ::stat(own.c_str(), &named) == 0 && ::fstat(fd_, &opened) == 0 &&
                    named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
  return same ? own : path_;
}

bool OpenedFile::read(void* out, uint64_t offset, size_t n) const {
  auto* at = static_cast<unsigned char*>(out);
  while (n > 0) {
    // pread() leaves the descriptor's own position alone, so reads do not disturb one another. It
    // may return less than asked: 4 bytes of 10 move the offset by 4 and leave 6 for the next
    // round.
    const ssize_t got = ::pread(fd_, at, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // End of file is not a system error and sets no errno, so one is supplied for callers that
      // report it.
      if (got == 0) errno = EIO;
      return false;
    }
    at += got;
    offset += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
  return true;
}

uint64_t file_size_of(const std::string& path) { return OpenedFile(path).size(); }

uint32_t region_crc(const OpenedFile& file, uint64_t begin, uint64_t end) {
  constexpr size_t kChunk = size_t{8} << 20;
  // `begin` must not exceed `end`, as the unsigned difference would wrap. A 20 MiB region is read
  // as 8, 8 and 4 MiB, and a small one gets a buffer of just its size. An empty region reads
  // nothing and gives the CRC of no bytes.
  std::vector<unsigned char> chunk(static_cast<size_t>(std::min<uint64_t>(kChunk, end - begin)));
  rtio::Crc32 crc;
  crc.reset();
  for (uint64_t at = begin; at < end;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), end - at));
    if (!file.read(chunk.data(), at, n)) {
      throw ToolError(file.path(), "cannot read " + std::to_string(n) + " bytes at offset " +
                                       std::to_string(at) + ": " + system_words(errno));
    }
    crc.update(chunk.data(), n);
    at += n;
  }
  return crc.finalize();
}

std::unique_ptr<rtio::IoTransport> open_host_reader(const std::string& path) {
  try {
    // The policy is fixed to staged and the destination to host memory, whatever policy the run
    // itself uses.
    return rtio::open_reader(path, rtio::IoLoc::host, rtio::IoPolicy::staged);
  } catch (const std::exception& e) {
    throw ToolError(path, "cannot open: " + in_tool_words(e.what()));
  }
}

uint32_t region_crc(rtio::IoTransport& file, uint64_t begin, uint64_t end) {
  constexpr size_t kChunk = size_t{8} << 20;
  std::vector<unsigned char> chunk(static_cast<size_t>(std::min<uint64_t>(kChunk, end - begin)));
  rtio::Crc32 crc;
  crc.reset();
  for (uint64_t at = begin; at < end;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), end - at));
    if (!file.read(chunk.data(), at, n)) {
      // Unlike the OpenedFile overload, this one gives no system reason, because the transport's
      // read() only tells success from failure here.
      throw ToolError(file.path(), "cannot read " + std::to_string(n) + " bytes at offset " +
                                       std::to_string(at));
    }
    // Chunks must be fed in file order, since the CRC depends on the sequence of bytes; the chunk
    // size does not affect the result.
    crc.update(chunk.data(), n);
    at += n;
  }
  return crc.finalize();
}

}  // namespace kesto_tool
