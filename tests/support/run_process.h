#pragma once

// Runs a program as a child process, without a shell: fork and execve with the given
// arguments and the test's own environment changed by a list of settings, stdin from
// /dev/null, stdout and stderr captured separately; stderr may be a terminal (a pseudo-terminal
// the test reads), for programs that behave differently there, and stdout may be a file of the
// test's choosing (/dev/full, for a program whose output cannot be written).

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace kesto_test {

struct ProcessResult {
  bool exited = false;  // ended by exit() or a return from main, not by a signal
  int exit_code = -1;   // when exited
  int signal = 0;       // when killed by a signal
  std::string out;
  std::string err;
};

inline std::ostream& operator<<(std::ostream& os, const ProcessResult& r) {
  if (r.exited) {
    os << "exit status " << r.exit_code;
  } else {
    os << "killed by signal " << r.signal << " (" << strsignal(r.signal) << ")";
  }
  return os << "\n--- stdout ---\n" << r.out << "--- stderr ---\n" << r.err << "--------------";
}

namespace detail {

inline std::string env_name(const std::string& setting) { return setting.substr(0, setting.find('=')); }

// The test's environment with `settings` applied: "NAME=value" sets NAME, "NAME" removes it.
inline std::vector<std::string> child_environment(const std::vector<std::string>& settings) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    bool replaced = false;
    for (const auto& setting : settings) replaced = replaced || env_name(setting) == env_name(text);
    if (!replaced) env.push_back(text);
  }
  for (const auto& setting : settings) {
    if (setting.find('=') != std::string::npos) env.push_back(setting);
  }
  return env;
}

inline std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Reads both pipes until each reports end of file (a terminal's master side reports EIO once
// the child has gone).
inline void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("poll failed: ") + std::strerror(errno));
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

}  // namespace detail

// Runs `program` with `args` (argv[1] on) in the working directory `cwd` (the test's own when
// empty) and the environment changes `env`, and waits for it. Throws std::runtime_error when
// the child cannot be started; a program that cannot be executed exits with status 127.
// With `stderr_terminal` the child's stderr is the slave side of a new pseudo-terminal and
// `err` what reached its master side (the terminal turns "\n" into "\r\n"). With a
// `stdout_path` the child's stdout is that existing file, opened for writing without
// truncation, and `out` stays empty.
inline ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                                 const std::vector<std::string>& env = {}, const std::string& cwd = {},
                                 bool stderr_terminal = false, const std::string& stdout_path = {}) {
  std::vector<std::string> argv_texts{program};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = detail::child_environment(env);
  std::vector<char*> argv = detail::pointers_to(argv_texts);
  std::vector<char*> envp = detail::pointers_to(env_texts);

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  const bool err_ready = stderr_terminal ? ::openpty(&err_pipe[0], &err_pipe[1], nullptr, nullptr, nullptr) == 0 &&
                                               ::fcntl(err_pipe[0], F_SETFD, FD_CLOEXEC) == 0 &&
                                               ::fcntl(err_pipe[1], F_SETFD, FD_CLOEXEC) == 0
                                         : ::pipe2(err_pipe, O_CLOEXEC) == 0;
  if (!err_ready) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw std::runtime_error("cannot make the child's stderr");
  }
  const int out_file = stdout_path.empty() ? -1 : ::open(stdout_path.c_str(), O_WRONLY | O_CLOEXEC);
  if (!stdout_path.empty() && out_file < 0) {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    throw std::runtime_error("cannot open " + stdout_path + " for the child's stdout");
  }
  const pid_t child = ::fork();
  if (child < 0) {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], out_file}) {
      if (fd >= 0) ::close(fd);
    }
    throw std::runtime_error("fork failed");
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    const int null_fd = ::open("/dev/null", O_RDONLY);
    const int stdout_fd = out_file >= 0 ? out_file : out_pipe[1];
    if (null_fd < 0 || ::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(stdout_fd, STDOUT_FILENO) < 0 ||
        ::dup2(err_pipe[1], STDERR_FILENO) < 0 || (!cwd.empty() && ::chdir(cwd.c_str()) != 0)) {
      ::_exit(126);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // With a stdout file the child's copy of the pipe's write end closed at exec, so that pipe
  // reports end of file at once.
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (out_file >= 0) ::close(out_file);
  ProcessResult result;
  detail::drain(out_pipe[0], err_pipe[0], result.out, result.err);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  result.exited = WIFEXITED(status);
  if (result.exited) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace kesto_test
