/*
 * Records from the default input device through PortAudio and feeds the samples into a shared
 * ring. default_audio_input_device picks a rate, channel count and format that open then uses;
 * start begins the callbacks, and stop aborts and closes the stream for good. Control calls share
 * one process-wide lock, while the callbacks run without it. AudioStreamHolder guards a stream
 * with a lock of its own, so that starting and stopping can be requested through it.
 */
#include "audio_input/audio_input_stream.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include <alsa/asoundlib.h>
#include <fmt/format.h>
#include <jack/jack.h>
#include <portaudio.h>

namespace halvo {

namespace {

// Every PortAudio call of the process goes through this lock: the library is not thread-safe.
std::mutex& portaudio_mutex() {
    // Not recursive: code holding it must not call stop() or destroy an AudioInputStream, as both
    // would lock it again.
    static std::mutex mutex;
    return mutex;
}

void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
void quiet_jack(const char*) {}

// Starts PortAudio once. Its device probe opens every ALSA device and tries a JACK server;
// both libraries would print their findings ("Unknown PCM", "Cannot connect to server") on
// standard error, which is the user's terminal and our own diagnostics channel.
Result<void> ensure_portaudio_locked() {
    // The caller holds the PortAudio lock. The outcome of the first call is kept, so a failed
    // start is reported by later calls too and is not retried. The quiet handlers go in first
    // because the probing happens inside Pa_Initialize.
    static PaError started = [] {
        snd_lib_error_set_handler(quiet_alsa);
        jack_set_error_function(quiet_jack);
        jack_set_info_function(quiet_jack);
        return Pa_Initialize();
    }();
    if (started != paNoError) return Error(Pa_GetErrorText(started));
    return {};
}

Error portaudio_error(PaError code) { return Error(Pa_GetErrorText(code)); }

void report_audio_error(std::string_view text) {
    // Built whole and written with one call, so that output from another thread can't land in the
    // middle of the line.
    std::string line = fmt::format("[speech] audio error: {}\n", text);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

PaSampleFormat portaudio_format(AudioSampleFormat format) {
    return format == AudioSampleFormat::Float32 ? paFloat32 : paInt16;
}

// Needs the PortAudio lock and a valid device index, since the device info is dereferenced
// unchecked; both callers look the device up first.
PaStreamParameters input_parameters(const AudioInputDevice& device) {
    PaStreamParameters parameters{};
    parameters.device = device.index;
    parameters.channelCount = device.channels;
    parameters.sampleFormat = portaudio_format(device.format);
    parameters.suggestedLatency = Pa_GetDeviceInfo(device.index)->defaultLowInputLatency;
    return parameters;
}

}  // namespace

std::string_view audio_sample_format_name(AudioSampleFormat format) {
    return format == AudioSampleFormat::Float32 ? "f32" : "i16";
}

Result<AudioInputDevice> default_audio_input_device() {
    std::lock_guard lock(portaudio_mutex());
    TRY(ensure_portaudio_locked());
    const PaDeviceIndex index = Pa_GetDefaultInputDevice();
    const PaDeviceInfo* info = index == paNoDevice ? nullptr : Pa_GetDeviceInfo(index);
    if (!info || info->maxInputChannels < 1) return Error("no audio input device found");
    AudioInputDevice device;
    device.index = index;
    device.name = info->name ? info->name : "";
    device.sample_rate = uint32_t(std::lround(info->defaultSampleRate));
    // At most two channels: an interface with eight inputs is opened with 2, a mono microphone
    // with 1.
    device.channels = uint16_t(std::min(info->maxInputChannels, 2));
    // The order is the preference: 16-bit integers are tried only when the device refuses 32-bit
    // floats at its default rate.
    for (auto format : {AudioSampleFormat::Float32, AudioSampleFormat::Int16}) {
        device.format = format;
        const PaStreamParameters parameters = input_parameters(device);
        if (Pa_IsFormatSupported(&parameters, nullptr, info->defaultSampleRate) == paFormatIsSupported) return device;
    }
    return Error(fmt::format("unsupported sample format: {}", "neither f32 nor i16"));
}

AudioInputStream::AudioInputStream(const AudioInputDevice& device, std::shared_ptr<SampleRing> ring)
    : m_device(device), m_ring(std::move(ring)) {}

Result<std::unique_ptr<AudioInputStream>> AudioInputStream::open(const AudioInputDevice& device,
                                                                 std::shared_ptr<SampleRing> ring) {
    // Declared before the lock guard on purpose. On an early return the guard is released first,
    // and only then does the stream's destructor take the same mutex in stop(); the reverse order
    // would deadlock.
    std::unique_ptr<AudioInputStream> stream(new AudioInputStream(device, std::move(ring)));
    std::lock_guard lock(portaudio_mutex());
    TRY(ensure_portaudio_locked());
    if (!Pa_GetDeviceInfo(device.index)) return portaudio_error(paInvalidDevice);
    const PaStreamParameters parameters = input_parameters(device);
    PaStream* handle = nullptr;
    // A lambda without captures converts to the C callback type and passes the call on to
    // on_buffer, whose signature takes plain types in place of PortAudio's.
    PaStreamCallback* callback = [](const void* input, void* output, unsigned long frames,
                                    const PaStreamCallbackTimeInfo* time_info, PaStreamCallbackFlags flags,
                                    void* self) { return on_buffer(input, output, frames, time_info, flags, self); };
    // The callback keeps this raw pointer, so the object must stay at its address until the stream
    // is closed; handing on the unique_ptr doesn't move it. The buffer size is left open, so the
    // frame count may differ from call to call.
    PaError opened = Pa_OpenStream(&handle, &parameters, nullptr, device.sample_rate, paFramesPerBufferUnspecified,
                                   paNoFlag, callback, stream.get());
    if (opened != paNoError) return portaudio_error(opened);
    stream->m_stream = handle;
    PaError finished = Pa_SetStreamFinishedCallback(handle, &AudioInputStream::on_finished);
    if (finished != paNoError) {
        Pa_CloseStream(handle);
        // Cleared so that the destructor's stop() doesn't close the handle a second time.
        stream->m_stream = nullptr;
        return portaudio_error(finished);
    }
    return stream;
}

AudioInputStream::~AudioInputStream() { stop(); }

Result<void> AudioInputStream::start() {
    std::lock_guard lock(portaudio_mutex());
    if (!m_stream) return Error("audio stream already stopped");
    PaError started = Pa_StartStream(m_stream);
    if (started != paNoError) return portaudio_error(started);
    return {};
}

void AudioInputStream::stop() {
    std::lock_guard lock(portaudio_mutex());
    if (!m_stream) return;
    // Set before the abort, which ends the stream and so leads to on_finished; otherwise a
    // requested stop would be reported as unexpected. Neither callback may take the PortAudio
    // lock, as it is held here while the stream shuts down.
    m_stopping.store(true);
    // Abort rather than stop: nothing waits for buffers still in flight, the device closes now.
    Pa_AbortStream(m_stream);
    Pa_CloseStream(m_stream);
    // Makes later calls harmless, including the one from the destructor, and makes start() fail
    // from now on.
    m_stream = nullptr;
}

int AudioInputStream::on_buffer(const void* input, void*, unsigned long frames, const void*, unsigned long flags,
                                void* self) {
    auto* stream = static_cast<AudioInputStream*>(self);
    if (flags & paInputOverflow) report_audio_error("input overflow: samples were lost");
    if (!input) return paContinue;
    // Samples are interleaved, so the ring receives frames times channels: 256 stereo frames are
    // 512 samples.
    const size_t count = size_t(frames) * stream->m_device.channels;
    if (stream->m_device.format == AudioSampleFormat::Float32)
        on_input_audio_f32(*stream->m_ring, {static_cast<const float*>(input), count});
    else
        on_input_audio_i16(*stream->m_ring, {static_cast<const int16_t*>(input), count});
    return paContinue;
}

void AudioInputStream::on_finished(void* self) {
    auto* stream = static_cast<AudioInputStream*>(self);
    if (!stream->m_stopping.load()) report_audio_error("the input stream ended unexpectedly");
}

Result<void> AudioStreamHolder::start() {
    if (m_stream.is_poisoned()) return Error("audio stream lock poisoned");
    auto started = m_stream.with([](std::unique_ptr<AudioInputStream>& stream) -> Result<void> {
        if (!stream) return Error("audio stream already stopped");
        return stream->start();
    });
    return started;
}

void AudioStreamHolder::stop() {
    // Takes the stream out even from a poisoned lock, so the device can still be closed. The
    // holder is left empty, which start() reports as already stopped, and the closing itself runs
    // after the holder's lock is released.
    auto taken = m_stream.with_even_if_poisoned(
        [](std::unique_ptr<AudioInputStream>& stream, bool) { return std::move(stream); });
    if (taken) taken->stop();
}

}  // namespace halvo
