// A microphone for tests on a machine that has none: ALSA's file plugin as the default capture
// device, reading a FIFO that ffmpeg fills in real time.
//
// The device reports 44100 Hz and 128 input channels; a stream opens it with 2 channels of
// 32-bit float, so that is what the feeder writes. A regular file as the plugin's input would
// not be paced (the null slave runs millions of frames a second); a FIFO written by `ffmpeg -re`
// is. PortAudio's probe opens and closes the device, and every stream opens it anew, so the
// feeder reopens the FIFO in a loop and plays its file from the start for each reader, followed
// by silence without end. It runs in its own process group, ended on destruction: a writer left
// waiting on the FIFO would block forever.
//
// ALSA finds the device through $HOME/.asoundrc, and PortAudio keeps the device list of its first
// start, so a process that uses it makes the FakeMicrophone before anything opens audio.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/audio_fixtures.h"
#include "support/test_support.h"

extern char** environ;

namespace halvo::testing {

inline constexpr unsigned k_fake_microphone_rate = 44100;
inline constexpr unsigned k_fake_microphone_channels = 2;

// Points HOME (and XDG_CONFIG_HOME) at `home`. Without an .asoundrc there, the process has no
// input device at all.
inline void use_audio_home(const std::filesystem::path& home) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
}

class FakeMicrophone {
public:
    explicit FakeMicrophone(const std::filesystem::path& home)
        : m_fifo(home / "microphone.fifo"),
          m_open_log(home / "microphone.opens"),
          m_played_log(home / "microphone.played") {
        std::filesystem::create_directories(home);
        if (::mkfifo(m_fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + m_fifo.string());
        write_file(home / ".asoundrc", "pcm.!default { type file; slave.pcm \"null\"; file \"/dev/null\"; infile \"" +
                                           m_fifo.string() + "\"; format \"raw\" }\n");
        use_audio_home(home);
    }
    ~FakeMicrophone() { stop(); }
    FakeMicrophone(const FakeMicrophone&) = delete;
    FakeMicrophone& operator=(const FakeMicrophone&) = delete;

    // From now on every opening of the device hears `audio` (any format ffmpeg reads) from its
    // start, then silence without end; with a delay, nothing at all (reads block) for that many
    // seconds first.
    // A stream stopped during the delay waits for its end, as with a hold below.
    void play(const std::filesystem::path& audio, int delay_seconds = 0) { feed(audio, delay_seconds, std::nullopt); }

    // Exactly `seconds` of `audio`, then nothing at all (reads block) for `hold_seconds`, then
    // silence without end. A stream stopped during the hold waits for its end: PortAudio joins its
    // reading thread, which sits in the blocked read.
    void play_then_hold(const std::filesystem::path& audio, double seconds, int hold_seconds) {
        feed(audio, 0, Hold{seconds, hold_seconds});
    }

    // Ends the feeder and everything it started; the device then blocks its readers.
    void stop() {
        if (m_feeder <= 0) return;
        ::kill(-m_feeder, SIGKILL);
        ::waitpid(m_feeder, nullptr, 0);
        m_feeder = -1;
    }

    // How often a reader has opened the device so far (probes included).
    size_t opens() const { return lines(m_open_log); }
    // How often the whole of a held playing has been written to a reader.
    size_t played() const { return lines(m_played_log); }

private:
    struct Hold {
        double after_seconds;
        int seconds;
    };

    void feed(const std::filesystem::path& audio, int delay_seconds, std::optional<Hold> hold) {
        stop();
        const std::string format = " -f f32le -ar " + std::to_string(k_fake_microphone_rate) + " -ac " +
                                   std::to_string(k_fake_microphone_channels) + " -";
        std::string ffmpeg = "ffmpeg -nostdin -loglevel quiet -re -i " + shell_quote(audio.string());
        ffmpeg += (hold ? " -t " + std::to_string(hold->after_seconds) : std::string(" -af apad")) + format;
        // A reader that closed early makes ffmpeg fail on its next write, and the loop waits
        // for the next reader.
        std::string after;
        if (hold)
            after = " && { echo >> " + shell_quote(m_played_log.string()) + "; sleep " + std::to_string(hold->seconds) +
                    "; ffmpeg -nostdin -loglevel quiet -re -f lavfi -i anullsrc" + format + "; }";
        const std::string feed = "while :; do { echo >> " + shell_quote(m_open_log.string()) + "; sleep " +
                                 std::to_string(delay_seconds) + "; " + ffmpeg + after + "; } > " +
                                 shell_quote(m_fifo.string()) + " || sleep 0.05; done";
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        const char* argv[] = {"/bin/sh", "-c", feed.c_str(), nullptr};
        int failed = posix_spawn(&m_feeder, "/bin/sh", nullptr, &attributes, const_cast<char**>(argv), environ);
        posix_spawnattr_destroy(&attributes);
        if (failed != 0) throw std::runtime_error("cannot start the microphone feeder");
    }

    static size_t lines(const std::filesystem::path& log) {
        std::error_code ec;
        auto size = std::filesystem::file_size(log, ec);
        return ec ? 0 : size_t(size);
    }

    std::filesystem::path m_fifo;
    std::filesystem::path m_open_log;
    std::filesystem::path m_played_log;
    pid_t m_feeder = -1;
};

}  // namespace halvo::testing
