// Answers for the file and folder choosers while WebDriver drives the window: it cannot reach a
// native dialog, so a test lists the answers up front and each chooser takes the next one.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace halvo {

// Thread safety: next() may be called from any thread.
class ScriptedDialogAnswers final {
public:
    // `list_json`: a JSON list; each entry (a path, a list of paths, or null for a cancelled
    // chooser) answers one chooser, in order. Error: the JSON parse error, or
    // "dialog answers must be a JSON list".
    static Result<std::shared_ptr<ScriptedDialogAnswers>> parse(std::string_view list_json);

    // The next answer as compact JSON; "null" (a cancelled chooser) once the list is used up.
    std::string next();

private:
    explicit ScriptedDialogAnswers(std::vector<std::string> answers) : m_answers(std::move(answers)) {}

    std::mutex m_mutex;
    std::vector<std::string> m_answers;
    size_t m_taken = 0;
};

// HALVO_TEST_DIALOG_ANSWERS, read only when HALVO_TEST_AUTOMATION is "1"; null otherwise. A
// malformed list is reported on standard error and ignored, so the real choosers open.
std::shared_ptr<ScriptedDialogAnswers> scripted_dialog_answers_from_environment();

}  // namespace halvo
