// A transcription service on 127.0.0.1 (plain or TLS) that reads the multipart upload part by
// part, in the order sent, and answers what the test sets.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>

namespace halvo::testing {

// Records every POST it receives and replies with the one answer currently set. Handlers run on
// the server's threads while the test calls the public methods, so one mutex guards the settings,
// the upload list and the count of active handlers. One condition variable serves both waits:
// handlers wait for the hold to end, and the destructor waits for the count to reach zero.
struct ReceivedPart {
    std::string name;
    std::string filename;
    std::string content_type;
    std::string content;
};

struct ReceivedUpload {
    std::string path;
    std::string authorization;
    std::string content_type;
    std::vector<ReceivedPart> parts;
};

class FakeTranscriptionService {
public:
    // Serves every POST on `server`.
    explicit FakeTranscriptionService(httplib::Server& server) {
        server.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) { handle(req, res, reader); });
    }
    // Waits for replies still being written, which read this object.
    ~FakeTranscriptionService() {
        // Must come first: a held handler would never lower the count, and the wait below would
        // not end.
        release();
        std::unique_lock lock(m_mutex);
        m_released.wait(lock, [&] { return m_active == 0; });
    }

    void answer(int status, std::string body, std::string type = "application/json") {
        std::lock_guard lock(m_mutex);
        m_status = status;
        m_body = std::move(body);
        m_type = std::move(type);
    }
    // Holds every reply until release() (a service that never answers in time).
    void hold() {
        std::lock_guard lock(m_mutex);
        m_holding = true;
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_holding = false;
        m_released.notify_all();
    }
    std::vector<ReceivedUpload> uploads() {
        std::lock_guard lock(m_mutex);
        return m_uploads;
    }

private:
    void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        {
            // Counted before the body is read, so the destructor also waits for uploads still
            // arriving. The lock is dropped while reading.
            std::lock_guard lock(m_mutex);
            ++m_active;
        }
        ReceivedUpload upload{req.path, req.get_header_value("Authorization"), req.get_header_value("Content-Type"), {}};
        if (req.is_multipart_form_data()) {
            reader(
                [&](const httplib::MultipartFormData& header) {
                    upload.parts.push_back({header.name, header.filename, header.content_type, {}});
                    return true;
                },
                [&](const char* data, size_t length) {
                    // Content may come in several pieces after its part's header. Appending by
                    // length keeps NUL bytes.
                    upload.parts.back().content.append(data, length);
                    return true;
                });
        }
        std::unique_lock lock(m_mutex);
        // Stored before the wait, so a test can see an upload whose reply is still held.
        m_uploads.push_back(std::move(upload));
        m_released.wait(lock, [&] { return !m_holding; });
        // Read after the wait, so an answer set during a hold is the one sent.
        res.status = m_status;
        res.set_content(m_body, m_type.c_str());
        --m_active;
        m_released.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_holding = false;
    int m_active = 0;
    int m_status = 200;
    std::string m_body = "{\"text\":\"hello\"}";
    std::string m_type = "application/json";
    std::vector<ReceivedUpload> m_uploads;
};

}  // namespace halvo::testing
