/*
 * Starts the Python TLS storage server once per test process and reads its one-line JSON greeting
 * into a shared S3Fixture. s3_fixture() forks the interpreter with pipes on its standard input and
 * output, reads the first line and fills the fixture with json_field; later calls return the same
 * fixture. A global test environment calls stop() at teardown, and the static ServerProcess
 * destructor calls it again, which then does nothing. run_fixture_script runs other scripts
 * through a shell, and botocore_signatures parses that script's output line by line.
 */
#include "s3_fixture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace {

// Holds the single server child: its pid, the write end of its stdin pipe and the fixture parsed
// from it; started is set before launching, so a failed start is not retried.
struct ServerProcess {
  pid_t pid = -1;
  int stdin_fd = -1;
  S3Fixture fixture;
  bool started = false;
  ~ServerProcess() { stop(); }
  void stop() {
    if (stdin_fd >= 0) close(stdin_fd);  // the fixture stops when its input closes
    stdin_fd = -1;
    if (pid > 0) {
      int status = 0;
      // Blocks until the child exits, which follows from closing its input above; the exit status
      // is not examined.
      waitpid(pid, &status, 0);
    }
    pid = -1;
  }
};

// A function-local static, created on first use and shared by s3_fixture() and the teardown
// environment.
ServerProcess& server() {
  static ServerProcess process;
  return process;
}

// Reads one byte at a time so nothing past the newline is consumed; stops at a newline, end of
// file or a failed read, returning what it has so far, possibly empty.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

class StopServer : public ::testing::Environment {
 public:
  void TearDown() override { server().stop(); }
};
// Registering at namespace scope makes gtest call StopServer::TearDown after all tests; gtest
// takes ownership of the environment object.
const auto* const registered = ::testing::AddGlobalTestEnvironment(new StopServer);

}  // namespace

// Finds the first occurrence of "name": " with exactly one space after the colon and copies up to
// the next unescaped quote; a backslash keeps the next character as is, except that n becomes a
// newline. Example: in {"ca": "/t/ca.pem"} the field ca gives /t/ca.pem; an absent field gives "".
std::string json_field(const std::string& json, const std::string& name) {
  const std::string tag = "\"" + name + "\": \"";
  size_t at = json.find(tag);
  if (at == std::string::npos) return "";
  std::string value;
  for (at += tag.size(); at < json.size() && json[at] != '"'; ++at) {
    if (json[at] == '\\' && at + 1 < json.size()) {
      ++at;
      value += json[at] == 'n' ? '\n' : json[at];
    } else {
      value += json[at];
    }
  }
  return value;
}

S3Location fixture_location(const std::string& key) {
  const S3Fixture& f = s3_fixture();
  S3Location loc;
  loc.bucket = f.bucket;
  loc.key = key;
  loc.region = "us-east-1";
  loc.endpoint = f.endpoint;
  loc.custom_endpoint = true;
  loc.ca_file = f.ca;
  loc.access_key_id = f.access_key;
  loc.secret_access_key = f.secret_key;
  loc.anonymous = false;
  return loc;
}

// Escapes only quotes and backslashes; other characters pass through unchanged. Example: a"b
// becomes "a\"b".
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Each newline-terminated output line becomes one pair; a last line without a newline is dropped,
// so empty output gives an empty vector.
std::vector<ReferenceSignature> botocore_signatures(const std::string& input) {
  const std::string output = run_fixture_script("botocore_sign.py", input);
  std::vector<ReferenceSignature> signatures;
  for (size_t start = 0, end; (end = output.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const std::string line = output.substr(start, end - start);
    signatures.push_back({json_field(line, "canonical_request"), json_field(line, "signature")});
  }
  return signatures;
}

const S3Fixture& s3_fixture() {
  ServerProcess& p = server();
  if (p.started) return p.fixture;
  p.started = true;
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
  const std::string script = std::string(GRIDVANE_TEST_FIXTURES) + "/s3_tls_server.py";
  p.pid = fork();
  if (p.pid == 0) {
    // In the child, the pipes become stdin and stdout, the parent's ends are closed, and the
    // interpreter replaces the process; 127 reports a failed exec.
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    execl(GRIDVANE_TEST_PYTHON, GRIDVANE_TEST_PYTHON, script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent keeps only the write end of stdin, whose later closing stops the server, and the
  // read end of stdout.
  close(in[0]);
  close(out[1]);
  p.stdin_fd = in[1];
  // Blocks until the server prints its first line; if it exits first the line is empty and every
  // field below stays empty.
  const std::string line = read_line(out[0]);
  close(out[0]);
  S3Fixture& f = p.fixture;
  f.endpoint = json_field(line, "endpoint");
  f.ca = json_field(line, "ca");
  f.bucket = json_field(line, "bucket");
  f.access_key = json_field(line, "access_key");
  f.secret_key = json_field(line, "secret_key");
  f.session_access_key = json_field(line, "session_access_key");
  f.session_secret_key = json_field(line, "session_secret_key");
  f.session_token = json_field(line, "session_token");
  f.misbehaving_endpoint = json_field(line, "misbehaving_endpoint");
  f.silent_endpoint = json_field(line, "silent_endpoint");
  f.plain_http_endpoint = json_field(line, "plain_http_endpoint");
  // Marks the current test failed but still returns the empty fixture.
  if (f.endpoint.empty()) ADD_FAILURE() << "the TLS storage server did not start";
  return f;
}

// Writes input to a mkstemp file, runs the script through popen with stdin redirected from it and
// stderr discarded, and collects all of stdout; returns "" when the file cannot be created or
// fully written.
std::string run_fixture_script(const std::string& script, const std::string& input) {
  char in_name[] = "/tmp/gv_fixture_inXXXXXX";
  const int fd = mkstemp(in_name);
  if (fd < 0) return "";
  if (write(fd, input.data(), input.size()) != ssize_t(input.size())) {
    close(fd);
    return "";
  }
  close(fd);
  const std::string command = std::string(GRIDVANE_TEST_PYTHON) + " " + GRIDVANE_TEST_FIXTURES +
                              "/" + script + " < " + in_name + " 2>/dev/null";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
  }
  unlink(in_name);
  return output;
}
