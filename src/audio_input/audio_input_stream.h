// The system's default microphone on PortAudio: its default configuration, an input stream that
// feeds a SampleRing, and the lockable holder through which a recording's stream is started and
// stopped.
//
// PortAudio is started once per process, on first use, with ALSA's and JACK's probing messages
// kept off standard error; it keeps the device list it found then. Every PortAudio call of this
// library is serialised by one process-wide lock.
//
// Threads: any thread. The data callback runs on PortAudio's own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "audio_input/sample_ring.h"
#include "core/result.h"
#include "state/guarded.h"

namespace halvo {

enum class AudioSampleFormat { Float32, Int16 };

std::string_view audio_sample_format_name(AudioSampleFormat format);

// The default input device as it will be opened: its default sample rate, min(its input
// channels, 2) channels, float samples unless the device refuses them (then signed 16-bit).
struct AudioInputDevice {
    int index = -1;
    std::string name;
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
    AudioSampleFormat format = AudioSampleFormat::Float32;
};

// Errors: "no audio input device found"; PortAudio's own text when it cannot start; "unsupported
// sample format: {}" when the device takes neither float nor 16-bit samples.
Result<AudioInputDevice> default_audio_input_device();

// One open input stream. Stopping (or destroying) it closes the device. Input overflow flags and
// an end of the stream nobody asked for are written to standard error as
// "[speech] audio error: {}"; recording goes on where it can.
class AudioInputStream {
public:
    // Opens the stream with the device's configuration; every buffer goes to the ring through
    // on_input_audio_f32 / on_input_audio_i16. Error: PortAudio's text.
    static Result<std::unique_ptr<AudioInputStream>> open(const AudioInputDevice& device, std::shared_ptr<SampleRing> ring);
    AudioInputStream(const AudioInputStream&) = delete;
    AudioInputStream& operator=(const AudioInputStream&) = delete;
    ~AudioInputStream();

    // Error: PortAudio's text.
    Result<void> start();
    // Stops at once (pending buffers dropped) and closes; later calls do nothing.
    void stop();

private:
    AudioInputStream(const AudioInputDevice& device, std::shared_ptr<SampleRing> ring);
    static int on_buffer(const void* input, void* output, unsigned long frames, const void* time_info,
                         unsigned long flags, void* self);
    static void on_finished(void* self);

    AudioInputDevice m_device;
    std::shared_ptr<SampleRing> m_ring;
    void* m_stream = nullptr;  // PaStream
    std::atomic<bool> m_stopping{false};
};

// The recording's stream behind its own lock, shared by the dictation thread (which starts it)
// and the stop command (which stops it).
class AudioStreamHolder {
public:
    explicit AudioStreamHolder(std::unique_ptr<AudioInputStream> stream) : m_stream(std::move(stream)) {}

    // Errors: "audio stream lock poisoned"; "audio stream already stopped" once stop() ran;
    // PortAudio's text.
    Result<void> start();
    // Takes the stream out and stops it: the microphone closes before this returns.
    void stop();

private:
    Guarded<std::unique_ptr<AudioInputStream>> m_stream;
};

}  // namespace halvo
