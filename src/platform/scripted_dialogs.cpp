/*
 * Turns a JSON list into a queue of ready-made answers, read from the environment only under test
 * automation. parse checks and serialises the whole list once, so next() merely moves an index
 * forward under the lock.
 */
#include "platform/scripted_dialogs.h"

#include <cstdio>
#include <cstdlib>

#include "core/json_reader.h"

namespace halvo {

Result<std::shared_ptr<ScriptedDialogAnswers>> ScriptedDialogAnswers::parse(std::string_view list_json) {
    auto list = TRY(parse_json(list_json).context("reading dialog answers"));
    if (!list.is_array()) return Error("dialog answers must be a JSON list");
    std::vector<std::string> answers;
    // Each entry becomes JSON text again: ["/a", null] is stored as "/a" with its quotes and as
    // null, the form next() returns.
    for (const auto& entry : list) answers.push_back(dump_compact(entry));
    return std::shared_ptr<ScriptedDialogAnswers>(new ScriptedDialogAnswers(std::move(answers)));
}

std::string ScriptedDialogAnswers::next() {
    std::lock_guard lock(m_mutex);
    // m_taken stops at the list's size, so later calls keep answering null.
    if (m_taken >= m_answers.size()) return "null";
    return m_answers[m_taken++];
}

std::shared_ptr<ScriptedDialogAnswers> scripted_dialog_answers_from_environment() {
    const char* automation = std::getenv("HALVO_TEST_AUTOMATION");
    const char* answers = std::getenv("HALVO_TEST_DIALOG_ANSWERS");
    if (!automation || std::string_view(automation) != "1" || !answers) return nullptr;
    auto parsed = ScriptedDialogAnswers::parse(answers);
    if (!parsed) {
        std::fprintf(stderr, "halvo: HALVO_TEST_DIALOG_ANSWERS ignored: %s\n", parsed.error().to_string().c_str());
        return nullptr;
    }
    return std::move(parsed).value();
}

}  // namespace halvo
