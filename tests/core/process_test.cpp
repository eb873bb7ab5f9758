/*
 * Starts real programs through Process and run_process and compares what they print, how they end
 * and which errors come back. A test builds a ProcessSpec with spec_of or shell, then either
 * passes it to run_process, which feeds input and collects both streams, or spawns a Process and
 * reads it with next_event, pump or wait. Streams that are to deliver lines are first set to
 * Stdio::Pipe. The tests at the end repeat the basic checks with resource limits, a process group
 * and a parent-death signal set. The scripts rely on Linux: /proc, /bin/sh and the usual command
 * line tools.
 */
#include "core/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/unique_fd.h"
#include "support/test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;
using testing::write_file;

// Leaves the other fields at their defaults, so a test spells out only the modes, environment or
// limits it is about.
ProcessSpec spec_of(std::string program, std::vector<std::string> args = {}) {
    ProcessSpec spec;
    spec.program = std::move(program);
    spec.args = std::move(args);
    return spec;
}

// The script is one argument after -c, so only the child's shell parses it. Errors about such a
// child name /bin/sh, not the script.
ProcessSpec shell(std::string script) { return spec_of("/bin/sh", {"-c", std::move(script)}); }

// Every event up to and including Exited.
std::vector<ProcessEvent> all_events(Process& process) {
    std::vector<ProcessEvent> events;
    // Has no timeout of its own: it ends with Exited or with a failed read, so a child that does
    // neither blocks the test.
    while (true) {
        auto event = process.next_event();
        EXPECT_TRUE(event.ok()) << event.error().to_string();
        // EXPECT_TRUE records a failure and goes on, so this return keeps the dereference below
        // from touching a failed result. The events read so far are still handed back.
        if (!event.ok()) return events;
        events.push_back(std::move(**event));
        if (events.back().kind == ProcessEvent::Kind::Exited) return events;
    }
}

// Keeps the order within one kind and drops the order between stdout and stderr, which two
// separate pipes do not define.
std::vector<std::string> lines_of(const std::vector<ProcessEvent>& events, ProcessEvent::Kind kind) {
    std::vector<std::string> lines;
    for (const auto& event : events) {
        if (event.kind == kind) lines.push_back(event.line);
    }
    return lines;
}

// The arguments are ones a shell would split, expand or run. The empty one must survive too, and
// shows up as a lone "|".
TEST(Process, ArgumentsReachTheChildVerbatim) {
    const std::vector<std::string> args = {
        "two words", "it's \"quoted\"", "a; echo injected", "$HOME `id` $(id)", "*", "", "back\\slash", "-n",
    };
    // printf itself decodes the \n and reuses its format until the arguments run out, so eight
    // arguments give eight lines. "-n" comes after the format and is therefore data, not an
    // option.
    std::vector<std::string> printf_args = {"%s|\\n"};
    printf_args.insert(printf_args.end(), args.begin(), args.end());
    ASSERT_OK_AND_ASSIGN(auto output, run_process(spec_of("printf", printf_args)));
    std::string want;
    for (const auto& arg : args) want += arg + "|\n";
    EXPECT_EQ(output.standard_output, want);
    EXPECT_EQ(output.standard_error, "");
    EXPECT_EQ(output.status, (ExitStatus{0, std::nullopt}));
}

// Both variables are set in the test process itself, so the inherited cases have something to pass
// on, and are unset again at the end.
TEST(Process, Environment) {
    ASSERT_EQ(::setenv("HALVO_PROCESS_TEST_KEEP", "kept", 1), 0);
    ASSERT_EQ(::setenv("HALVO_PROCESS_TEST_DROP", "dropped", 1), 0);
    struct Case {
        const char* name;
        // nullopt lets the child inherit this process's environment; a map replaces it entirely.
        std::optional<std::map<std::string, std::string>> env;
        std::vector<std::string> remove;
        std::map<std::string, std::string> overrides;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // The last case fixes the order of the steps: from A=1, removing A and then overriding it
    // gives A=2. Applying the removal last would leave no A at all.
    const Case cases[] = {
        {"inherited", std::nullopt, {}, {}, {"HALVO_PROCESS_TEST_KEEP=kept", "HALVO_PROCESS_TEST_DROP=dropped"}, {}},
        {"replaced", std::map<std::string, std::string>{{"ONLY", "this one"}}, {}, {}, {"ONLY=this one"},
         {"HALVO_PROCESS_TEST_KEEP=kept", "PATH="}},
        {"removed", std::nullopt, {"HALVO_PROCESS_TEST_DROP"}, {}, {"HALVO_PROCESS_TEST_KEEP=kept"},
         {"HALVO_PROCESS_TEST_DROP="}},
        {"overridden", std::nullopt, {}, {{"HALVO_PROCESS_TEST_KEEP", "new value"}, {"ADDED", "a=b"}},
         {"HALVO_PROCESS_TEST_KEEP=new value", "ADDED=a=b"}, {"HALVO_PROCESS_TEST_KEEP=kept"}},
        {"override wins over removal", std::map<std::string, std::string>{{"A", "1"}}, {"A"}, {{"A", "2"}},
         {"A=2"}, {"A=1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An absolute path, because the "replaced" case leaves the child without a PATH.
        ProcessSpec spec = spec_of("/usr/bin/env");
        spec.env = c.env;
        spec.env_remove = c.remove;
        spec.env_overrides = c.overrides;
        ASSERT_OK_AND_ASSIGN(auto output, run_process(spec));
        // The added line end makes the whole value match. The absent entries are matched without
        // it, so "PATH=" rules out the variable whatever its value.
        for (const auto& entry : c.present) EXPECT_THAT(output.standard_output, HasSubstr(entry + "\n"));
        for (const auto& entry : c.absent) EXPECT_THAT(output.standard_output, Not(HasSubstr(entry)));
    }
    ::unsetenv("HALVO_PROCESS_TEST_KEEP");
    ::unsetenv("HALVO_PROCESS_TEST_DROP");
}

// The three names are withheld both when the environment is inherited and when the caller's own
// map lists them; only env_overrides lets one through.
TEST(Process, SecretsOfThisProcessNeverReachAChild) {
    const char* secrets[] = {"HALVO_SECRETS_PASSPHRASE", "HALVO_TELEGRAM_BOT_TOKEN", "TELEGRAM_BOT_TOKEN"};
    for (const char* name : secrets) ASSERT_EQ(::setenv(name, "secret-value", 1), 0);
    std::map<std::string, std::string> explicit_env;
    for (const char* name : secrets) explicit_env[name] = "secret-value";
    // The first round has an empty optional and so inherits the variables set above; the second
    // names them in a replacement map.
    for (const auto& env : {std::optional<std::map<std::string, std::string>>{}, std::optional(explicit_env)}) {
        SCOPED_TRACE(env ? "explicit environment" : "inherited environment");
        ProcessSpec spec = spec_of("/usr/bin/env");
        spec.env = env;
        ASSERT_OK_AND_ASSIGN(auto output, run_process(spec));
        EXPECT_THAT(output.standard_output, Not(HasSubstr("secret-value")));
    }
    // Handing one on takes naming it.
    ProcessSpec spec = spec_of("/usr/bin/env");
    // The value differs from the one set in this process, so the checks below can tell the
    // override from the original and show that the other two names stay out.
    spec.env_overrides["HALVO_SECRETS_PASSPHRASE"] = "given";
    ASSERT_OK_AND_ASSIGN(auto output, run_process(spec));
    EXPECT_THAT(output.standard_output, HasSubstr("HALVO_SECRETS_PASSPHRASE=given\n"));
    EXPECT_THAT(output.standard_output, Not(HasSubstr("secret-value")));
    for (const char* name : secrets) ::unsetenv(name);
}

// The folder is only on the PATH given to the child, so a lookup in this process's own PATH would
// not find the tool.
TEST(Process, ProgramIsLookedUpInTheChildsPath) {
    TempDir dir;
    write_file(dir / "halvo-test-tool", "#!/bin/sh\necho found \"$1\"\n");
    fs::permissions(dir / "halvo-test-tool", fs::perms::owner_all);
    ProcessSpec spec = spec_of("halvo-test-tool", {"it"});
    // The first entry does not exist, so the search has to go on to the second. The script needs
    // nothing else from PATH: its interpreter is an absolute path and echo is built into the
    // shell.
    spec.env = std::map<std::string, std::string>{{"PATH", "/nonexistent:" + dir.path().string()}};
    ASSERT_OK_AND_ASSIGN(auto output, run_process(spec));
    EXPECT_EQ(output.standard_output, "found it\n");
}

TEST(Process, WorkingFolder) {
    TempDir dir;
    ProcessSpec spec = spec_of("pwd");
    spec.cwd = dir.path();
    ASSERT_OK_AND_ASSIGN(auto output, run_process(spec));
    // The temporary folder may be reached through a symbolic link, while the child reports the
    // resolved path.
    EXPECT_EQ(output.standard_output, fs::canonical(dir.path()).string() + "\n");
}

// A program that cannot be started is an error of spawn itself, not a child that ends with a code
// such as a shell's 127.
TEST(Process, SpawnErrors) {
    TempDir dir;
    write_file(dir / "not-executable", "#!/bin/sh\n");
    write_file(dir / "no-interpreter-line", "plain text\n");
    // With execute permission set, the kernel gets as far as the contents and finds no format it
    // knows. The expected error also means that the file is not handed to /bin/sh instead, as some
    // exec variants do.
    fs::permissions(dir / "no-interpreter-line", fs::perms::owner_all);
    const std::string missing_folder = (dir / "missing").string();
    struct Case {
        ProcessSpec spec;
        std::string want;
    };
    // Takes the spec by value and returns the changed copy, so that a case fits into one
    // initializer of the table below.
    auto in_folder = [](ProcessSpec spec, fs::path cwd) {
        spec.cwd = std::move(cwd);
        return spec;
    };
    auto with_env = [](ProcessSpec spec, std::string name) {
        spec.env_overrides[std::move(name)] = "x";
        return spec;
    };
    // The NUL case passes the length 3, as a plain literal would be cut to "a". A variable named
    // "A=B" would reach the child as A with the value "B=x", so it is refused, as is an empty
    // name, which leaves two blanks in the message.
    const Case cases[] = {
        {spec_of("halvo-no-such-program"), "spawning halvo-no-such-program: No such file or directory"},
        {spec_of("/nonexistent/tool"), "spawning /nonexistent/tool: No such file or directory"},
        {spec_of(""), "spawning : No such file or directory"},
        {spec_of((dir / "not-executable").string()),
         "spawning " + (dir / "not-executable").string() + ": Permission denied"},
        {spec_of((dir / "no-interpreter-line").string()),
         "spawning " + (dir / "no-interpreter-line").string() + ": Exec format error"},
        {spec_of(dir.path().string()), "spawning " + dir.path().string() + ": Permission denied"},
        {in_folder(spec_of("pwd"), missing_folder),
         "spawning pwd: working folder " + missing_folder + ": No such file or directory"},
        {in_folder(spec_of("pwd"), dir / "not-executable"),
         "spawning pwd: working folder " + (dir / "not-executable").string() + ": Not a directory"},
        {spec_of("printf", {std::string("a\0b", 3)}), "spawning printf: argument contains a NUL byte"},
        {with_env(spec_of("env"), "A=B"), "spawning env: environment entry A=B is invalid"},
        {with_env(spec_of("env"), ""), "spawning env: environment entry  is invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        auto process = Process::spawn(c.spec);
        ASSERT_FALSE(process.ok());
        EXPECT_EQ(process.error().to_string(), c.want);
        EXPECT_EQ(process.error().message(), c.want);
    }
}

// An ExitStatus carries either an exit code or a signal, with the other one empty. In the scripts
// $$ is the shell's own process id, so the signal hits the direct child.
TEST(Process, HowTheChildEnded) {
    struct Case {
        const char* script;
        ExitStatus want;
    };
    const Case cases[] = {
        {"exit 0", {0, std::nullopt}},
        {"exit 3", {3, std::nullopt}},
        {"exit 255", {255, std::nullopt}},
        {"kill -KILL $$", {std::nullopt, SIGKILL}},
        {"kill -TERM $$", {std::nullopt, SIGTERM}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        ASSERT_OK_AND_ASSIGN(auto process, Process::spawn(shell(c.script)));
        ASSERT_OK_AND_ASSIGN(auto status, process.wait());
        EXPECT_EQ(status, c.want);
        // An empty code compares unequal to 0, so a child ended by a signal does not count as a
        // success.
        EXPECT_EQ(status.success(), c.want.code == 0);
        // The child is reaped by now and the system would no longer report on it, so the status
        // has to be remembered from wait.
        ASSERT_OK_AND_ASSIGN(auto again, process.try_wait());
        EXPECT_EQ(again, c.want);
    }
}

// A line ends at "\n", "\r\n" or a lone "\r", and the end stays part of the line. Text after the
// last end is a line of its own, and no output gives no line rather than an empty one.
TEST(Process, LinesKeepTheirEnds) {
    struct Case {
        const char* output;
        std::vector<std::string> want;
    };
    // Lines longer than one read, ending where the next line starts within a read.
    const std::string zeros(200000, '0');
    // printf decodes the escapes, and "%%" is its way to write one percent sign. The progress-bar
    // case prints \r10%\r20%\r\n, which splits into "\r", "10%\r" and "20%\r\n". "%0200000d"
    // without an argument prints 0 padded to 200000 zeros.
    const Case cases[] = {
        {"a\\nb\\r\\nc\\rd", {"a\n", "b\r\n", "c\r", "d"}},
        {"\\n\\n", {"\n", "\n"}},
        {"\\r10%%\\r20%%\\r\\n", {"\r", "10%\r", "20%\r\n"}},
        {"no end", {"no end"}},
        {"", {}},
        {"%0200000d\\nnext\\r\\nlast", {zeros + "\n", "next\r\n", "last"}},
        {"a\\n%0200000d\\r\\n%0200000d", {"a\n", zeros + "\r\n", zeros}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        ProcessSpec spec = spec_of("printf", {c.output});
        spec.stdout_mode = Stdio::Pipe;
        ASSERT_OK_AND_ASSIGN(auto process, Process::spawn(spec));
        auto events = all_events(process);
        EXPECT_EQ(lines_of(events, ProcessEvent::Kind::StdoutLine), c.want);
        // Stops the case before back() is called on an empty vector.
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().status, (ExitStatus{0, std::nullopt}));
    }
}

// With a line limit, output of many short lines and a line at the limit read as usual; a longer
// line on either stream fails the reading, whether the child is still running or has ended.
TEST(Process, LineLimit) {
    struct Case {
        const char* name;
        const char* script;
        bool too_long;
    };
    // The first case writes 500000 lines of "y", far more than the limit in total, so the limit
    // counts per line. 102400 is exactly 100 * 1024, and the line end is not counted. With "exec
    // sleep 60" the error has to arrive while the child still lives.
    const Case cases[] = {
        {"many short lines", "yes | head -c 1000000", false},
        {"a line at the limit", "head -c 102400 /dev/zero | tr '\\0' x; echo", false},
        {"a longer line, child running", "head -c 300000 /dev/zero | tr '\\0' x; exec sleep 60", true},
        {"a longer line, child ended", "head -c 300000 /dev/zero | tr '\\0' x", true},
        {"a longer line on standard error", "head -c 300000 /dev/zero | tr '\\0' x >&2; exec sleep 60", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessSpec spec = shell(c.script);
        spec.stdout_mode = Stdio::Pipe;
        spec.stderr_mode = Stdio::Pipe;
        spec.max_line_bytes = 100 * 1024;
        ASSERT_OK_AND_ASSIGN(auto process, Process::spawn(spec));
        std::optional<std::string> error;
        size_t longest = 0;
        while (true) {
            auto event = process.next_event();
            // Leaving the loop may leave the sleeping child behind; the destructor of process ends
            // it at the close of the round.
            if (!event.ok()) {
                error = event.error().message();
                break;
            }
            if ((*event)->kind == ProcessEvent::Kind::Exited) break;
            longest = std::max(longest, without_line_end((*event)->line).size());
        }
        if (c.too_long) {
            EXPECT_EQ(error, "reading output of /bin/sh: a line longer than the 100 KiB limit");
        } else {
            EXPECT_EQ(error, std::nullopt);
            EXPECT_LE(longest, 100u * 1024);
        }
    }
}

// At most one line end is removed, with "\r\n" counting as one: "a\n\n" becomes "a\n", while
// "a\r\n" becomes "a".
TEST(Process, WithoutLineEnd) {
    struct Case {
        const char* line;
        const char* want;
    };
    const Case cases[] = {{"a\n", "a"}, {"a\r\n", "a"}, {"a\r", "a"}, {"a", "a"}, {"\n", ""}, {"a\n\n", "a\n"}, {"", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(without_line_end(c.line), c.want);
    }
}

// Each stream ends without "\n", so the last piece of each must still be delivered once its pipe
// closes. The order between the two streams is not checked.
TEST(Process, StdoutAndStderrAreSeparateStreams) {
    ProcessSpec spec = shell("echo out1; echo err1 >&2; printf out2; printf 'err2\\r' >&2");
    spec.stdout_mode = Stdio::Pipe;
    spec.stderr_mode = Stdio::Pipe;
    ASSERT_OK_AND_ASSIGN(auto process, Process::spawn(spec));
    auto events = all_events(process);
    EXPECT_EQ(lines_of(events, ProcessEvent::Kind::StdoutLine), (std::vector<std::string>{"out1\n", "out2"}));
    EXPECT_EQ(lines_of(events, ProcessEvent::Kind::StderrLine), (std::vector<std::string>{"err1\n", "err2\r"}));
    // Exited is the last event, and stays so.
    ASSERT_OK_AND_ASSIGN(auto after, process.next_event(std::chrono::milliseconds(0)));
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->kind, ProcessEvent::Kind::Exited);
}

TEST(Process, LargeOutputOnBothStreamsAndInputAtOnce) {
    // Just over 1 MiB, far more than a pipe buffers by default on Linux, so both sides have to
    // make progress together. The "\r\n" ends show that the bytes pass unchanged.
    std::string input;
    for (int i = 0; input.size() < (1u << 20); ++i) input += "line " + std::to_string(i) + " of the input\r\n";
    // The child echoes its input to both streams while still reading it: reading one stream to
    // its end first, or writing all input before reading, would deadlock.
    ProcessSpec spec = shell("tee /dev/stderr");
    ASSERT_OK_AND_ASSIGN(auto output, run_process(spec, input));
    EXPECT_EQ(output.standard_output.size(), input.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of text.
    EXPECT_TRUE(output.standard_output == input);
    EXPECT_TRUE(output.standard_error == input);
    EXPECT_TRUE(output.status.success());

    // And each stream written in one go while the other waits.
    ASSERT_OK_AND_ASSIGN(auto sequential,
                         run_process(shell("head -c 1048576 /dev/zero | tr '\\0' x >&2; head -c 1048576 /dev/zero")));
    // stderr is filled completely before stdout gets its first byte, so a reader that waits on
    // stdout first would hang. The zero bytes also show that NUL survives in collected output.
    EXPECT_EQ(sequential.standard_error, std::string(1 << 20, 'x'));
    EXPECT_EQ(sequential.standard_output, std::string(1 << 20, '\0'));
}

// The input is larger than a pipe's default buffer, so it cannot all be written once the child has
// closed its end. run_process accepts that, whereas write_stdin reports it to its caller.
TEST(Process, ChildClosingItsInputEarlyIsNotAnError) {
    ASSERT_OK_AND_ASSIGN(auto output, run_process(shell("exec 0<&-; echo closed"), std::string(1 << 20, 'y')));
    EXPECT_EQ(output.standard_output, "closed\n");
    EXPECT_TRUE(output.status.success());
}

TEST(Process, InteractiveInputAndTimeouts) {
    ProcessSpec spec = spec_of("cat");
    spec.stdin_mode = Stdio::Pipe;
    spec.stdout_mode = Stdio::Pipe;
    ASSERT_OK_AND_ASSIGN(auto process, Process::spawn(spec));
    EXPECT_GT(process.pid(), 0);

    // cat writes nothing before it is given input.
    ASSERT_OK_AND_ASSIGN(auto nothing, process.next_event(std::chrono::milliseconds(0)));
    // An empty optional means that nothing happened within the timeout; it is neither an error nor
    // the end of the child.
    EXPECT_FALSE(nothing.has_value());
    ASSERT_OK_AND_ASSIGN(auto running, process.try_wait());
    EXPECT_FALSE(running.has_value());

    ASSERT_OK(process.write_stdin("first\nsecond\n"));
    std::vector<std::string> lines;
    // Waits for both lines before going on, so that the later events can only stem from "partial".
    while (lines.size() < 2) {
        ASSERT_OK_AND_ASSIGN(auto event, process.next_event());
        ASSERT_EQ(event->kind, ProcessEvent::Kind::StdoutLine);
        lines.push_back(event->line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"first\n", "second\n"}));

    // Without a line end this text is not yet a complete line. Closing the input makes cat finish,
    // and the end of its output turns "partial" into the last line.
    ASSERT_OK(process.write_stdin("partial"));
    process.close_stdin();
    auto failed_write = process.write_stdin("more");
    ASSERT_FALSE(failed_write.ok());
    EXPECT_EQ(failed_write.error().message(), "writing to cat: standard input is not open");
    auto rest = all_events(process);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].line, "partial");
    EXPECT_EQ(rest[1].status, (ExitStatus{0, std::nullopt}));
}

TEST(Process, WritingToAChildThatStoppedReadingFails) {
    ProcessSpec spec = shell("exec 0<&-; echo closed");
    spec.stdin_mode = Stdio::Pipe;
    spec.stdout_mode = Stdio::Pipe;
    ASSERT_OK_AND_ASSIGN(auto process, Process::spawn(spec));
    // Waiting first makes sure that the read end is closed. Written earlier, the few bytes could
    // still land in the pipe's buffer and the write would succeed.
    ASSERT_OK_AND_ASSIGN(auto status, process.wait());
    EXPECT_TRUE(status.success());
    // Without the guard a SIGPIPE would end the test binary here.
    auto written = process.write_stdin("anyone there?\n");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().message(), "writing to /bin/sh: Broken pipe");
}

// With its input pipe held open and empty, cat blocks in a read and would not end by itself, so
// the status must come from the signal.
TEST(Process, KillEndsABlockedChild) {
    for (int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal);
        ProcessSpec spec = spec_of("cat");
        spec.stdin_mode = Stdio::Pipe;
        spec.stdout_mode = Stdio::Pipe;
        ASSERT_OK_AND_ASSIGN(auto process, Process::spawn(spec));
        ASSERT_OK(process.kill(signal));
        ASSERT_OK_AND_ASSIGN(auto status, process.wait());
        EXPECT_EQ(status, (ExitStatus{std::nullopt, signal}));
        // Killing an ended and reaped child is harmless.
        EXPECT_OK(process.kill());
    }
}

// One thread sits in pump while another writes to the child and kills it, so those calls have to
// work on the same Process at once.
TEST(Process, KillFromAnotherThreadWhilePumping) {
    ProcessSpec spec = spec_of("cat");
    spec.stdin_mode = Stdio::Pipe;
    spec.stdout_mode = Stdio::Pipe;
    ASSERT_OK_AND_ASSIGN(auto process, Process::spawn(spec));

    // Guards lines and pumped, which the reader thread fills. After the join they are read without
    // the lock, as the thread is gone.
    std::mutex mutex;
    std::condition_variable echoed;
    std::vector<std::string> lines;
    std::optional<Result<ExitStatus>> pumped;
    std::thread reader([&] {
        auto status = process.pump(
            [&](std::string_view line) {
                std::lock_guard lock(mutex);
                lines.emplace_back(line);
                echoed.notify_all();
            },
            nullptr);
        std::lock_guard lock(mutex);
        pumped.emplace(std::move(status));
    });
    ASSERT_OK(process.write_stdin("ping\n"));
    {
        std::unique_lock lock(mutex);
        // The echo proves that cat runs and that pump delivers before the kill is sent. The
        // predicate covers an echo that arrives before this wait begins.
        echoed.wait(lock, [&] { return !lines.empty(); });
    }
    ASSERT_OK(process.kill());
    reader.join();
    ASSERT_TRUE(pumped.has_value());
    ASSERT_OK(*pumped);
    // kill without an argument sends SIGTERM. An end by signal is still a good result of pump, not
    // an error.
    EXPECT_EQ(pumped->value(), (ExitStatus{std::nullopt, SIGTERM}));
    EXPECT_EQ(lines, std::vector<std::string>{"ping\n"});
}

TEST(Process, DestroyingARunningChildKillsAndReapsIt) {
    ProcessSpec spec = spec_of("cat");
    spec.stdin_mode = Stdio::Pipe;
    pid_t pid;
    {
        ASSERT_OK_AND_ASSIGN(auto process, Process::spawn(spec));
        pid = process.pid();
        // A moved Process still owns the child.
        Process moved = std::move(process);
        // An empty answer shows that the child still runs, so the move did not end it. Only
        // leaving this scope may do that.
        ASSERT_OK_AND_ASSIGN(auto running, moved.try_wait());
        EXPECT_FALSE(running.has_value());
    }
    // Reaped already: no zombie is left to wait for.
    errno = 0;
    // A child still running would give 0 and a zombie its pid; -1 with ECHILD means that it was
    // both ended and collected.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(Process, OnlyTheStandardStreamsReachTheChild) {
    // A descriptor opened without close-on-exec, and the pipes of another live child.
    UniqueFd leaky(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(leaky);
    ProcessSpec other = spec_of("cat");
    other.stdin_mode = Stdio::Pipe;
    other.stdout_mode = Stdio::Pipe;
    ASSERT_OK_AND_ASSIGN(auto other_process, Process::spawn(other));

    const Stdio modes[] = {Stdio::Inherit, Stdio::Null, Stdio::Pipe};
    for (Stdio mode : modes) {
        SCOPED_TRACE(static_cast<int>(mode));
        // /proc/self is resolved by ls itself, so the listing shows the descriptors of the child
        // and not those of the test.
        ProcessSpec spec = spec_of("ls", {"/proc/self/fd"});
        spec.stdin_mode = mode;
        spec.stderr_mode = mode;
        spec.stdout_mode = Stdio::Pipe;
        ASSERT_OK_AND_ASSIGN(auto process, Process::spawn(spec));
        // Also called in the rounds where stdin is no pipe, so it has to accept having nothing to
        // close.
        process.close_stdin();
        std::string listing;
        ASSERT_OK_AND_ASSIGN(auto status, process.pump([&](std::string_view line) { listing += line; }, nullptr));
        EXPECT_TRUE(status.success());
        // 3 is the folder ls itself opens to list.
        EXPECT_EQ(listing, "0\n1\n2\n3\n");
    }
    other_process.close_stdin();
    EXPECT_OK(other_process.wait());
}

TEST(Process, NullStreams) {
    ProcessSpec spec = shell("cat; echo out; echo err >&2");
    // cat gets its end of input at once and the script goes on. The text "out" is discarded, so no
    // StdoutLine appears for it.
    spec.stdin_mode = Stdio::Null;
    spec.stdout_mode = Stdio::Null;
    spec.stderr_mode = Stdio::Pipe;
    ASSERT_OK_AND_ASSIGN(auto process, Process::spawn(spec));
    auto events = all_events(process);
    EXPECT_EQ(lines_of(events, ProcessEvent::Kind::StdoutLine), std::vector<std::string>{});
    EXPECT_EQ(lines_of(events, ProcessEvent::Kind::StderrLine), std::vector<std::string>{"err\n"});
}

TEST(Process, ExitIsReportedWhileAGrandchildHoldsThePipes) {
    // The shell ends at once; its background child keeps stdout open and blocks reading the
    // shell's stdin (through fd 3, as a background job's own stdin is /dev/null). Exited must
    // not wait for the grandchild.
    ProcessSpec spec = shell("echo before; exec 3<&0; cat <&3 & exit 4");
    spec.stdin_mode = Stdio::Pipe;
    spec.stdout_mode = Stdio::Pipe;
    ASSERT_OK_AND_ASSIGN(auto process, Process::spawn(spec));
    auto events = all_events(process);
    EXPECT_EQ(lines_of(events, ProcessEvent::Kind::StdoutLine), std::vector<std::string>{"before\n"});
    EXPECT_EQ(events.back().status, (ExitStatus{4, std::nullopt}));
    // Closing the shared input lets the grandchild end.
    process.close_stdin();
}

}  // namespace
}  // namespace halvo

namespace halvo {
namespace {

// A spec that starts through the limited path (fork and exec) with generous limits.
ProcessSpec limited(ProcessSpec spec) {
    // The ull suffix matters: 4 << 30 would overflow an int.
    spec.memory_limit_bytes = 4ull << 30;
    spec.cpu_limit_seconds = 100;
    spec.new_process_group = true;
    spec.parent_death_signal = SIGKILL;
    return spec;
}

TEST(ProcessLimits, LimitsAndGroupReachTheChild) {
    // The shell reports its own limits, then splits its stat record into positional parameters;
    // the fifth field is the process group.
    ProcessSpec spec = shell("ulimit -v; ulimit -t; set -- $(cat /proc/$$/stat); echo $5");
    spec.memory_limit_bytes = 256ull << 20;
    spec.cpu_limit_seconds = 7;
    spec.new_process_group = true;
    spec.stdout_mode = Stdio::Pipe;
    ASSERT_OK_AND_ASSIGN(auto process, Process::spawn(spec));
    auto events = all_events(process);
    // ulimit -v counts in KiB: 256 << 20 bytes are 262144 KiB. The group equals the child's pid
    // because the child leads a new group.
    EXPECT_EQ(lines_of(events, ProcessEvent::Kind::StdoutLine),
              (std::vector<std::string>{"262144\n", "7\n", std::to_string(process.pid()) + "\n"}));
}

TEST(ProcessLimits, LimitedChildrenStartLikeOthers) {
    TempDir dir;
    write_file(dir / "no-interpreter-line", "plain text\n");
    fs::permissions(dir / "no-interpreter-line", fs::perms::owner_all);
    // The expected texts are those of SpawnErrors, so setting limits must not change how a failed
    // start is reported.
    const std::pair<ProcessSpec, std::string> failures[] = {
        {limited(spec_of("/nonexistent/tool")), "spawning /nonexistent/tool: No such file or directory"},
        {limited(spec_of((dir / "no-interpreter-line").string())),
         "spawning " + (dir / "no-interpreter-line").string() + ": Exec format error"},
    };
    for (const auto& [spec, want] : failures) {
        auto process = Process::spawn(spec);
        ASSERT_FALSE(process.ok());
        EXPECT_EQ(process.error().to_string(), want);
    }

    UniqueFd leaky(::open("/dev/null", O_RDONLY));
    ProcessSpec listing_spec = limited(spec_of("ls", {"/proc/self/fd"}));
    listing_spec.cwd = dir.path();
    // This environment has no PATH, yet ls is given by name alone and still has to be found.
    listing_spec.env = std::map<std::string, std::string>{{"ONLY", "1"}};
    listing_spec.stdin_mode = Stdio::Null;
    listing_spec.stdout_mode = Stdio::Pipe;
    listing_spec.stderr_mode = Stdio::Pipe;
    ASSERT_OK_AND_ASSIGN(auto process, Process::spawn(listing_spec));
    auto events = all_events(process);
    EXPECT_EQ(lines_of(events, ProcessEvent::Kind::StdoutLine),
              (std::vector<std::string>{"0\n", "1\n", "2\n", "3\n"}));
    // The shell looks up env and cat itself, so PATH is given here. The last command puts the
    // input into the output, which shows that stdin is connected.
    ProcessSpec env_spec = limited(shell("env; pwd; echo in: $(cat)"));
    env_spec.env = std::map<std::string, std::string>{{"ONLY", "1"}, {"PATH", "/usr/bin:/bin"}};
    env_spec.cwd = dir.path();
    ASSERT_OK_AND_ASSIGN(auto output, run_process(env_spec, "fed"));
    EXPECT_THAT(output.standard_output, HasSubstr("ONLY=1\n"));
    EXPECT_THAT(output.standard_output, HasSubstr(fs::canonical(dir.path()).string() + "\nin: fed\n"));
}

// The shell prints the pid of its background sleep and then waits, so both are alive when the
// signal is sent. kill_group relies on the new process group that limited asks for.
TEST(ProcessLimits, KillGroupEndsGrandchildren) {
    ProcessSpec spec = limited(shell("sleep 1000 & echo $!; wait"));
    spec.stdout_mode = Stdio::Pipe;
    ASSERT_OK_AND_ASSIGN(auto process, Process::spawn(spec));
    // Reading this line first gives the grandchild's pid and makes sure that it was started before
    // the kill.
    ASSERT_OK_AND_ASSIGN(auto first, process.next_event());
    ASSERT_EQ(first->kind, ProcessEvent::Kind::StdoutLine);
    const std::string grandchild = std::string(without_line_end(first->line));
    ASSERT_OK(process.kill_group(SIGKILL));
    ASSERT_OK_AND_ASSIGN(auto status, process.wait());
    EXPECT_EQ(status.signal, SIGKILL);
    // The grandchild is gone or a zombie waiting for its new parent.
    auto alive = [&] {
        std::string stat;
        UniqueFd fd(::open(("/proc/" + grandchild + "/stat").c_str(), O_RDONLY));
        if (!fd) return false;
        char buffer[512];
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        stat.assign(buffer, n > 0 ? static_cast<size_t>(n) : 0);
        // In the stat record the state letter follows the name's closing parenthesis, so ") Z"
        // marks a zombie. A record that cannot be opened counts as gone above.
        return stat.find(") Z") == std::string::npos;
    };
    // wait covers only the shell. The grandchild dies on its own time, so it gets up to 1000
    // yields before the final check.
    for (int i = 0; i < 1000 && alive(); ++i) std::this_thread::yield();
    EXPECT_FALSE(alive());
}

TEST(ProcessLimits, ChildDiesWithTheThreadThatSpawnedIt) {
    // Lives outside the thread, so the Process object outlasts its spawner and its destructor
    // cannot be what ends the child.
    std::optional<Process> process;
    std::thread spawner([&] {
        ProcessSpec spec = spec_of("sleep", {"1000"});
        spec.parent_death_signal = SIGKILL;
        auto spawned = Process::spawn(spec);
        ASSERT_OK(spawned);
        process.emplace(std::move(spawned).release_value());
    });
    // Linux sends the parent-death signal when the creating thread ends, even if the process lives
    // on. Without it the wait below would last as long as the sleep.
    spawner.join();
    ASSERT_TRUE(process);
    ASSERT_OK_AND_ASSIGN(auto status, process->wait());
    EXPECT_EQ(status.signal, SIGKILL);
}

}  // namespace
}  // namespace halvo
