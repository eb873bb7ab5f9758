#include "support/test_whisper_model.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvo::testing {

namespace {

constexpr int32_t k_n_vocab = 51864;  // English-only models have fewer than 51865
constexpr int32_t k_vocab_in_file = 50256;  // the special tokens after these are made by the loader
constexpr int32_t k_audio_ctx = 1500;
constexpr int32_t k_state = 64;
constexpr int32_t k_heads = 2;
constexpr int32_t k_layers = 1;
constexpr int32_t k_text_ctx = 448;
constexpr int32_t k_mels = 80;
constexpr int32_t k_fft_bins = 201;
constexpr int32_t k_ftype_f16 = 1;
constexpr uint32_t k_ggml_magic = 0x67676d6c;

enum class Type : int32_t { F32 = 0, F16 = 1 };

class Writer {
public:
    explicit Writer(const std::filesystem::path& path) : m_out(path, std::ios::binary | std::ios::trunc) {
        if (!m_out) throw std::runtime_error("cannot write " + path.string());
    }
    void i32(int32_t v) { m_out.write(reinterpret_cast<const char*>(&v), 4); }
    void u32(uint32_t v) { m_out.write(reinterpret_cast<const char*>(&v), 4); }
    void f32(float v) { m_out.write(reinterpret_cast<const char*>(&v), 4); }
    void f16(float v) {
        _Float16 h = static_cast<_Float16>(v);
        m_out.write(reinterpret_cast<const char*>(&h), 2);
    }
    void bytes(const std::string& s) { m_out.write(s.data(), std::streamsize(s.size())); }
    void finish() {
        m_out.flush();
        if (!m_out) throw std::runtime_error("write failed");
    }

    // Uniform in [-scale, scale] from xorshift64*.
    float random(float scale) {
        m_state ^= m_state >> 12;
        m_state ^= m_state << 25;
        m_state ^= m_state >> 27;
        uint64_t bits = (m_state * 0x2545F4914F6CDD1DULL) >> 40;
        return (float(bits) / float(1 << 24) * 2.0f - 1.0f) * scale;
    }

    void tensor(const std::string& name, std::vector<int32_t> shape, Type type, float scale, float offset = 0) {
        int64_t count = header(name, shape, type);
        for (int64_t i = 0; i < count; ++i) {
            float v = offset + random(scale);
            type == Type::F16 ? f16(v) : f32(v);
        }
    }

    void tensor(const std::string& name, std::vector<int32_t> shape, Type type, const std::vector<float>& values) {
        if (header(name, shape, type) != int64_t(values.size())) throw std::logic_error("wrong tensor size: " + name);
        for (float v : values) type == Type::F16 ? f16(v) : f32(v);
    }

private:
    int64_t header(const std::string& name, const std::vector<int32_t>& shape, Type type) {
        i32(int32_t(shape.size()));
        i32(int32_t(name.size()));
        i32(int32_t(type));
        int64_t count = 1;
        for (int32_t n : shape) {
            i32(n);
            count *= n;
        }
        bytes(name);
        return count;
    }

    std::ofstream m_out;
    uint64_t m_state = 0x9E3779B97F4A7C15ULL;
};

using Vector = std::vector<float>;

// A random unit vector with zero mean (so layer norm keeps its direction), orthogonal to `away`.
Vector direction(Writer& w, std::initializer_list<const Vector*> away) {
    Vector v(k_state);
    for (float& x : v) x = w.random(1.0f);
    auto remove = [&v](const Vector& u) {
        float dot = 0;
        for (int i = 0; i < k_state; ++i) dot += v[i] * u[i];
        for (int i = 0; i < k_state; ++i) v[i] -= dot * u[i];
    };
    Vector ones(k_state, 1.0f / std::sqrt(float(k_state)));
    remove(ones);
    for (const Vector* u : away) remove(*u);
    float norm = 0;
    for (float x : v) norm += x * x;
    for (float& x : v) x /= std::sqrt(norm);
    return v;
}

// The decoder's output is steered by its positional embedding, which outweighs everything else
// in the residual stream: position 0 picks the initial timestamp 0.00, positions 1 to
// k_text_tokens pick text tokens (whichever random row lies closest, nudged by the audio through
// cross-attention), the next position the last timestamp the audio allows, and every later one
// the end of text. So each 30 s window decodes in a dozen steps, as one segment, and never falls
// back to sampling.
constexpr int k_text_tokens = 8;
constexpr int32_t k_token_eot = 50256;
constexpr int32_t k_token_beg = 50363;  // the first timestamp token (0.00) of English models
constexpr float k_position_scale = 30.0f;
constexpr float k_special_scale = 3.0f;

struct DecoderSteering {
    Vector positions;  // k_text_ctx rows of k_state
    Vector tokens;     // k_n_vocab rows of k_state
};

DecoderSteering steer_decoder(Writer& w) {
    const Vector to_timestamp = direction(w, {});
    const Vector to_end = direction(w, {&to_timestamp});
    DecoderSteering s{Vector(size_t(k_state) * k_text_ctx), Vector(size_t(k_state) * k_n_vocab, 0.0f)};
    auto set_row = [](Vector& table, int row, const Vector& v, float scale) {
        for (int i = 0; i < k_state; ++i) table[size_t(row) * k_state + i] = v[i] * scale;
    };
    for (int p = 0; p < k_text_ctx; ++p) {
        Vector v = p == 0 ? to_timestamp : p <= k_text_tokens ? direction(w, {&to_timestamp, &to_end})
                          : p == k_text_tokens + 1 ? to_timestamp : to_end;
        if (p == 0)
            for (float& x : v) x = -x;
        set_row(s.positions, p, v, k_position_scale);
    }
    for (int t = 0; t < k_token_eot; ++t)
        for (int i = 0; i < k_state; ++i) s.tokens[size_t(t) * k_state + i] = w.random(0.5f);
    set_row(s.tokens, k_token_eot, to_end, k_special_scale);
    // Later timestamps lie further along the timestamp direction, so the latest allowed one wins.
    for (int t = k_token_beg; t < k_n_vocab; ++t)
        set_row(s.tokens, t, to_timestamp, k_special_scale * float(t - k_token_beg) / float(k_n_vocab - 1 - k_token_beg));
    return s;
}

std::string token_text(int32_t i) {
    if (i == 0) return " ";
    std::string word = i % 3 == 0 ? " " : "";
    for (int32_t n = i; n > 0; n /= 26) word += char('a' + n % 26);
    return word;
}

// The layers of one block; `prefix` is "encoder.blocks.0" or "decoder.blocks.0", `attn` the
// attention's name ("attn" or "cross_attn").
void attention(Writer& w, const std::string& prefix, const std::string& attn) {
    const float matrix = 1.0f / std::sqrt(float(k_state));
    w.tensor(prefix + "." + attn + "_ln.weight", {k_state}, Type::F32, 0.1f, 1.0f);
    w.tensor(prefix + "." + attn + "_ln.bias", {k_state}, Type::F32, 0.1f);
    w.tensor(prefix + "." + attn + ".query.weight", {k_state, k_state}, Type::F16, matrix);
    w.tensor(prefix + "." + attn + ".query.bias", {k_state}, Type::F32, 0.1f);
    w.tensor(prefix + "." + attn + ".key.weight", {k_state, k_state}, Type::F16, matrix);
    w.tensor(prefix + "." + attn + ".value.weight", {k_state, k_state}, Type::F16, matrix);
    w.tensor(prefix + "." + attn + ".value.bias", {k_state}, Type::F32, 0.1f);
    w.tensor(prefix + "." + attn + ".out.weight", {k_state, k_state}, Type::F16, matrix);
    w.tensor(prefix + "." + attn + ".out.bias", {k_state}, Type::F32, 0.1f);
}

void mlp(Writer& w, const std::string& prefix) {
    w.tensor(prefix + ".mlp_ln.weight", {k_state}, Type::F32, 0.1f, 1.0f);
    w.tensor(prefix + ".mlp_ln.bias", {k_state}, Type::F32, 0.1f);
    w.tensor(prefix + ".mlp.0.weight", {k_state, 4 * k_state}, Type::F16, 1.0f / std::sqrt(float(k_state)));
    w.tensor(prefix + ".mlp.0.bias", {4 * k_state}, Type::F32, 0.1f);
    w.tensor(prefix + ".mlp.2.weight", {4 * k_state, k_state}, Type::F16, 1.0f / std::sqrt(float(4 * k_state)));
    w.tensor(prefix + ".mlp.2.bias", {k_state}, Type::F32, 0.1f);
}

}  // namespace

void write_test_whisper_model(const std::filesystem::path& path) {
    Writer w(path);
    w.u32(k_ggml_magic);
    for (int32_t v : {k_n_vocab, k_audio_ctx, k_state, k_heads, k_layers, k_text_ctx, k_state, k_heads, k_layers,
                      k_mels, k_ftype_f16})
        w.i32(v);

    w.i32(k_mels);
    w.i32(k_fft_bins);
    for (int32_t i = 0; i < k_mels * k_fft_bins; ++i) w.f32(std::fabs(w.random(0.02f)));

    w.i32(k_vocab_in_file);
    for (int32_t i = 0; i < k_vocab_in_file; ++i) {
        std::string text = token_text(i);
        w.u32(uint32_t(text.size()));
        w.bytes(text);
    }

    w.tensor("encoder.positional_embedding", {k_state, k_audio_ctx}, Type::F32, 0.1f);
    w.tensor("encoder.conv1.weight", {3, k_mels, k_state}, Type::F16, 0.1f);
    w.tensor("encoder.conv1.bias", {1, k_state}, Type::F32, 0.1f);
    w.tensor("encoder.conv2.weight", {3, k_state, k_state}, Type::F16, 0.05f);
    w.tensor("encoder.conv2.bias", {1, k_state}, Type::F32, 0.1f);
    w.tensor("encoder.ln_post.weight", {k_state}, Type::F32, 0.1f, 1.0f);
    w.tensor("encoder.ln_post.bias", {k_state}, Type::F32, 0.1f);
    for (int layer = 0; layer < k_layers; ++layer) {
        const std::string prefix = "encoder.blocks." + std::to_string(layer);
        mlp(w, prefix);
        attention(w, prefix, "attn");
    }

    const DecoderSteering steering = steer_decoder(w);
    w.tensor("decoder.positional_embedding", {k_state, k_text_ctx}, Type::F32, steering.positions);
    w.tensor("decoder.token_embedding.weight", {k_state, k_n_vocab}, Type::F16, steering.tokens);
    // A large gain makes every choice confident, so no fallback is ever tried.
    w.tensor("decoder.ln.weight", {k_state}, Type::F32, Vector(k_state, 10.0f));
    w.tensor("decoder.ln.bias", {k_state}, Type::F32, Vector(k_state, 0.0f));
    for (int layer = 0; layer < k_layers; ++layer) {
        const std::string prefix = "decoder.blocks." + std::to_string(layer);
        mlp(w, prefix);
        attention(w, prefix, "attn");
        attention(w, prefix, "cross_attn");
    }
    w.finish();
}

}  // namespace halvo::testing
