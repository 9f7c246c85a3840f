/*
 * Each constructor call flushes stdio and points one descriptor at a temporary file, keeping a
 * duplicate of the original. finish() puts the original back and reads the file into text. It can
 * be called again, because stop returns early once the file is closed. stdoutText and stderrText
 * call finish first, and so do the methods built on them, so reading any output ends the capture.
 */
#pragma once
// Redirects the process's standard output and standard error (where the
// logger writes info and error lines) into temporary files until finish().
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::test {

class OutputCapture {
 public:
  OutputCapture() {
    start(out_, STDOUT_FILENO);
    start(err_, STDERR_FILENO);
  }
  ~OutputCapture() { finish(); }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  void finish() {
    stop(out_);
    stop(err_);
  }

  // Raw bytes, colour sequences included.
  const std::string& stdoutText() {
    finish();
    return out_.text;
  }
  const std::string& stderrText() {
    finish();
    return err_.text;
  }
  // Lines without colour sequences.
  std::vector<std::string> infoLines() { return lines(stdoutText()); }
  std::vector<std::string> errorLines() { return lines(stderrText()); }
  // Error lines without their "[thread(task) ERR] " prefix.
  std::vector<std::string> errorMessages() {
    std::vector<std::string> messages;
    for (const std::string& line : errorLines()) {
      const std::size_t tag = line.find(" ERR] ");
      // When the tag is missing the whole line is kept; 6 is the length of " ERR] ".
      messages.push_back(tag == std::string::npos ? line : line.substr(tag + 6));
    }
    return messages;
  }

  static std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> result;
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // An escape sequence is skipped up to and including its final 'm', so "\x1b[31mERR" yields
      // "ERR"; a sequence with no 'm' swallows the rest of the text.
      if (text[i] == '\x1b') {
        while (i < text.size() && text[i] != 'm') ++i;
      } else if (text[i] == '\n') {
        result.push_back(std::move(line));
        line.clear();
      } else {
        line.push_back(text[i]);
      }
    }
    // A last line with no trailing newline is kept, but "a\n" gives one line, not two.
    if (!line.empty()) result.push_back(std::move(line));
    return result;
  }

 private:
  struct Redirect {
    int fd = -1;
    int saved = -1;
    std::FILE* file = nullptr;
    std::string text;
  };

  static void start(Redirect& r, int fd) {
    // Flushing first sends text written before the capture to the real stream, not to the
    // temporary file.
    std::fflush(stdout);
    std::fflush(stderr);
    r.fd = fd;
    r.file = std::tmpfile();
    r.saved = ::dup(fd);
    ::dup2(::fileno(r.file), fd);
  }
  static void stop(Redirect& r) {
    if (r.file == nullptr) return;
    // Flushing before the descriptor is restored pushes buffered stdio text into the temporary
    // file, so that text is captured.
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(r.saved, r.fd);
    ::close(r.saved);
    // The file was written through the redirected descriptor, so it is rewound before being read
    // back from the start.
    std::rewind(r.file);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, r.file)) > 0) r.text.append(buffer, n);
    std::fclose(r.file);
    r.file = nullptr;
  }

  Redirect out_;
  Redirect err_;
};

// Lines of `lines` that begin with `prefix`.
inline std::vector<std::string> startingWith(const std::vector<std::string>& lines, std::string_view prefix) {
  std::vector<std::string> found;
  for (const auto& line : lines) {
    if (line.starts_with(prefix)) found.push_back(line);
  }
  return found;
}

}  // namespace tavro::test
