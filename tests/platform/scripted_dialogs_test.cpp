/*
 * Checks that a JSON list of scripted dialog answers is handed out one element per call, each as
 * compact JSON text, and that text of another shape is refused with a message.
 */
#include "platform/scripted_dialogs.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

TEST(ScriptedDialogAnswers, AnswersInOrderThenCancels) {
    auto answers = ScriptedDialogAnswers::parse(R"(["/tmp/vault one", null, ["/a", "/b"]])");
    ASSERT_TRUE(answers) << answers.error().to_string();
    auto& scripted = *answers.value();
    EXPECT_EQ(scripted.next(), "\"/tmp/vault one\"");
    EXPECT_EQ(scripted.next(), "null");
    EXPECT_EQ(scripted.next(), "[\"/a\",\"/b\"]");
    // The three elements are used up by now, so these calls yield null, the same text that the
    // explicit null element gave above.
    EXPECT_EQ(scripted.next(), "null");
    EXPECT_EQ(scripted.next(), "null");
}

TEST(ScriptedDialogAnswers, RefusesWhatIsNotAList) {
    struct Case {
        const char* text;
        const char* error;
    };
    for (const Case& c : {Case{"{\"path\": \"/a\"}", "dialog answers must be a JSON list"},
                          Case{"\"/a\"", "dialog answers must be a JSON list"},
                          Case{"[\"/a\"", "reading dialog answers"}}) {
        auto answers = ScriptedDialogAnswers::parse(c.text);
        ASSERT_FALSE(answers) << c.text;
        EXPECT_EQ(answers.error().message(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace halvo
