// WebKitWebDriver drives the real program: the page's bridge reaches the shell's own command and
// the answer comes back into the page.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "http/local_server.h"
#include "support/test_support.h"
#include "window_driver.h"
#include "window_suite.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::wait_then;
using testing::WindowDriver;

// Four round trips through the same bridge, from the simplest outward: a command that answers
// null, a name that is rejected, a command that also sends an event, and last a read showing that
// the configuration written back still names the same folder.
TEST(WebDriver, PageInvokeReachesCommandsAndEventsInTheRealWindow) {
    testing::TempDir dir;
    // This must be on disk before the window is made, since the program starts with it. With no
    // such file a start lands in the set-up wizard, as the first-run test below relies on, and
    // there the main page's bridge calls would meet the wrong page.
    testing::write_file(dir / "data" / "app.halvo.desktop" / ".halvo.json",
                        "{\"notesDir\": \"" + (dir / "vault").string() + "\", \"dbPath\": \".halvo/index.db\"}");
    WindowDriver window(dir.path(), 0);
    ASSERT_TRUE(window.started());

    EXPECT_EQ(window.title(), "Halvo");
    // The script is asynchronous: its last argument is the callback, and whatever is given to it
    // becomes the answer of `run`. JSON.stringify tells null from a missing value: null gives "ok
    // null", undefined would give "ok undefined". The rejection goes to the same callback, so an
    // error is compared as text instead of leaving the script to run out of time.
    EXPECT_EQ(window.run("const done = arguments[0];"
                         "window.HalvoBridge.invoke('open_settings', {tab: 'ai'})"
                         ".then((v) => done('ok ' + JSON.stringify(v)), (e) => done('error ' + e));"),
              "ok null");
    // The rejection value is joined to a string, so its exact form matters: an Error object would
    // read "error Error: Command ...". The expected text therefore pins down both the wording and
    // that the page gets it without that prefix.
    EXPECT_EQ(window.run("const done = arguments[0];"
                         "window.HalvoBridge.invoke('missing_command').then(() => done('ok'), (e) => done('error ' + e));"),
              "error Command missing_command not found");

    // A real command through the dispatcher, and the event it sends back to the page.
    EXPECT_EQ(window.run("const done = arguments[0];"
                         "const B = window.HalvoBridge;"
                         "B.listen('config_changed', (payload) => done('event ' + JSON.stringify(payload)));"
                         "B.invoke('get_config').then((c) => B.invoke('set_config', {config: c}))"
                         ".catch((e) => done('error ' + e));"),
              "event {\"event\":\"config_changed\",\"payload\":{}}");
    // The call before this one wrote the configuration it had just read. Reading it again shows
    // that the round trip through the page kept the folder.
    EXPECT_EQ(window.run("const done = arguments[0];"
                         "window.HalvoBridge.invoke('get_config').then((c) => done(c.notesDir), (e) => done('error ' + e));"),
              (dir / "vault").string());
}

// Thousands of calls in flight at once, answered from the pool threads: every one comes back and
// the program is still there to answer the next (the replies must be let go on the main thread).
TEST(WebDriver, ManyConcurrentCallsAllComeBackAndTheProgramStays) {
    // The calls alternate between one that succeeds and one that must be rejected, so both ways of
    // answering are under load. The count proves that none was lost, and one more call at the end
    // proves that the program outlived them.
    testing::TempDir dir;
    testing::write_file(dir / "data" / "app.halvo.desktop" / ".halvo.json",
                        "{\"notesDir\": \"" + (dir / "vault").string() + "\", \"dbPath\": \".halvo/index.db\"}");
    WindowDriver window(dir.path(), 60013);
    ASSERT_TRUE(window.started());
    // The rounds run inside one script, so its time limit has to cover 5000 calls together, not a
    // single one. It must be set before that script is sent.
    ASSERT_TRUE(window.set_script_timeout(std::chrono::minutes(2)));

    // There are 25 rounds of 200 calls, each round awaited before the next. An odd i asks for the
    // configuration and counts 1 when answered; an even i names a missing command and counts 1
    // when rejected with "not found". Both handlers turn any outcome into 0 or 1, so no promise
    // given to Promise.all rejects; a single rejection would end the round's wait while other
    // calls were still open.
    json answered = window.run_across_navigation(
        "const done = arguments[0];"
        "const B = window.HalvoBridge;"
        "(async () => {"
        "  let ok = 0, failed = [];"
        "  for (let round = 0; round < 25; ++round) {"
        "    const all = await Promise.all(Array.from({length: 200}, (_, i) => i % 2"
        "      ? B.invoke('get_config').then(() => 1, (e) => { failed.push(String(e)); return 0; })"
        "      : B.invoke('missing_command').then(() => 0, (e) => String(e).includes('not found') ? 1 : (failed.push(String(e)), 0))));"
        "    ok += all.reduce((a, b) => a + b, 0);"
        "  }"
        "  return {ok, failed: failed.slice(0, 3)};"
        "})().then(done, (e) => done('error ' + e));");
    // 25 times 200 is 5000, half of it answers and half expected rejections. At most three failure
    // texts come back, enough to read in the message without thousands of repeats.
    EXPECT_EQ(answered, json({{"ok", 5000}, {"failed", json::array()}})) << answered.dump();
    EXPECT_EQ(window.run("const done = arguments[0];"
                         "window.HalvoBridge.invoke('get_config').then((c) => done(c.notesDir), (e) => done('error ' + e));"),
              (dir / "vault").string());
}

// The main page as the user first meets it: started against the real back end, rendering a note
// with the lazily loaded bundles from our own scheme, without a single security-policy violation.
TEST(WebDriver, MainPageStartsAndRendersInTheRealWindow) {
    // Two stages: first start-up is waited for and its libraries and workspace key are compared,
    // then a note is rendered straight into the panel. The second stage uses functions and
    // elements of the page, so it must not run before the first has settled.
    testing::TempDir dir;
    testing::write_file(dir / "data" / "app.halvo.desktop" / ".halvo.json",
                        "{\"notesDir\": \"" + (dir / "vault").string() + "\", \"dbPath\": \".halvo/index.db\"}");
    WindowDriver window(dir.path(), 7919);
    ASSERT_TRUE(window.started());

    // Start-up has run to its last step once no icon placeholder is left.
    EXPECT_EQ(window.run("const done = arguments[0];"
                         "const check = () => document.querySelector('i[data-halvo-icon]') || !libraryWorkspaceKey"
                         "  || !localStorage.getItem(libraryWorkspaceKey + ':location') ? setTimeout(check, 20)"
                         "  : done(typeof marked + ' ' + typeof DOMPurify + ' ' + libraryWorkspaceKey);"
                         "check();"),
              "object function halvo_library:" + (dir / "vault").string());

    // The violation listener is added before the Markdown is set, or faults from loading the
    // bundles could pass unseen. The panel is made visible by hand, so no stored note is needed.
    // Diagram and highlighting appear later than the text, hence the poll for both an svg and a
    // highlighted code element. In the Markdown, `\\n` in C++ reaches the page as `\n`, which
    // JavaScript reads as a line break.
    json rendered = window.run(
        "const done = arguments[0];"
        "const faults = [];"
        "document.addEventListener('securitypolicyviolation', (e) => faults.push(e.violatedDirective + ' ' + e.blockedURI));"
        "document.getElementById('messages').hidden = true;"
        "document.getElementById('library-home').hidden = true;"
        "document.getElementById('note-panel').classList.add('visible');"
        "const note = document.getElementById('note-content');"
        "setMarkdownContent(note, '# Plan\\n\\nSee [[Garden]].\\n\\n```js\\nconst a = 1;\\n```\\n\\n"
        "```mermaid\\ngraph LR\\n  A --> B\\n```\\n');"
        "const check = () => note.querySelector('pre.mermaid svg') && note.querySelector('code[data-highlighted]')"
        "  ? done({faults, wiki: note.querySelector('a.wikilink').textContent,"
        "          keyword: note.querySelector('.hljs-keyword').textContent})"
        "  : setTimeout(check, 20);"
        "check();");
    // Each field stands for one step of the rendering: "[[Garden]]" became a link whose text has
    // no brackets, and "const a = 1;" was split so that "const" is marked as a keyword. Comparing
    // whole objects is independent of the order in which the page lists the fields.
    EXPECT_EQ(rendered, json({{"faults", json::array()}, {"wiki", "Garden"}, {"keyword", "const"}})) << rendered.dump();
    window.screenshot("window-main");
}

// A first launch opened with a capture link: set-up handles the link while the page is still
// loading, and the page still hears of the import and opens the captured note, which stays open
// once start-up has restored the workspace.
TEST(WebDriver, AFirstLaunchWithACaptureLinkOpensTheCapturedNote) {
    // The link is passed on the command line, so the capture competes with the page's loading. The
    // steps below wait in turn for the page's script, for the opened note and for the end of the
    // workspace restore, and then count the files written.
    testing::TempDir dir;
    testing::write_file(dir / "data" / "app.halvo.desktop" / ".halvo.json",
                        "{\"notesDir\": \"" + (dir / "vault").string() + "\", \"dbPath\": \".halvo/index.db\"}");
    // Declared before the window, so it is destroyed after it: the article can be fetched for as
    // long as the program is driven.
    testing::LocalServer pages;
    pages.server().Get("/article", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<title>Linked first</title><p>Text of the first link</p>", "text/html");
    });
    // The local server's port is known only at run time, so the allowed host is put together here.
    // The window is given its homes without a program, because the program has to be opened with
    // an argument of its own in the next step.
    WindowDriver window(WindowDriver::Homes{dir / "data", dir / "config"}, 1299709,
                        {{"HALVO_FETCH_ALLOW_HOSTS", "127.0.0.1:" + std::to_string(pages.port())}, {"HALVO_CAPTURE_BRIDGE_PORT", "0"}});
    // The article's address is the last parameter of the link and has no "&" of its own, so it can
    // follow "url=" as it stands.
    ASSERT_TRUE(window.open_session(WindowDriver::built_program(), {"halvo://capture?mode=url&url=" + pages.url("/article")}));

    // `typeof` may be used on a name that no script has declared yet, while reading
    // `activeNoteSource` directly would throw. This wait comes first so that the next one can read
    // the variable. "null" is the answer expression, which arrives here as a JSON null.
    ASSERT_EQ(window.run_across_navigation(wait_then("typeof activeNoteSource !== 'undefined'", "null")), nullptr);
    // The title and the text are both required: the title shows that the right note is active, the
    // text that its body has been rendered into the panel. Success answers null; anything else is
    // printed by the expectation.
    const json opened = window.run(wait_then(
        "activeNoteSource && activeNoteSource.title === 'Linked first'"
        "  && document.getElementById('note-content').textContent.includes('Text of the first link')",
        "null"));
    EXPECT_EQ(opened, nullptr) << opened.dump();
    // The pause of 100 ms after the restore gives a late step of start-up the chance to replace
    // the note, which would show in the panel or the title. The stored location is compared as
    // well, since it is where the page remembers which view is open.
    const json settled = window.run(
        "const done = arguments[0];"
        "workspaceRestored.then(() => setTimeout(() => done({"
        "  panel: document.getElementById('note-panel').classList.contains('visible'),"
        "  title: activeNoteSource.title,"
        "  location: JSON.parse(localStorage.getItem(libraryWorkspaceKey + ':location')).view}), 100));");
    EXPECT_EQ(settled, json({{"location", "note"}, {"panel", true}, {"title", "Linked first"}})) << settled.dump();
    // The whole vault is walked because the capture chooses its own file name and folder. Exactly
    // one matching note is expected: 0 would mean that only the page showed the text, 2 that the
    // link was handled twice.
    size_t captured = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "vault"))
        if (entry.path().extension() == ".md" && testing::read_file(entry.path()).find("Text of the first link") != std::string::npos)
            ++captured;
    EXPECT_EQ(captured, 1u);
}

// A new user in a fresh data folder: the window shows the wizard; the folder comes from the
// chooser (answered by the test seam), an OpenAI-compatible provider on 127.0.0.1 and no extras
// are chosen; "Finish Setup" writes the configuration and indexes the notes, and "Open Halvo"
// lands on the main page, which stays.
TEST(WebDriver, FirstRunWizardConfiguresTheVaultAndOpensTheMainWindow) {
    // No configuration is written here, unlike in most tests of this file, and that is what brings
    // up the wizard. The steps follow its pages in order, because each button belongs to the page
    // that the one before it opened.
    testing::TempDir dir;
    // The name has a space in it, so the chosen path is carried unsplit through the chooser, the
    // form, the stored configuration and the workspace key, all compared below.
    std::filesystem::path vault = dir / "My Notes";
    testing::write_file(vault / "Garden.md", "# Garden\n\nTomatoes and [[Compost]].\n");
    testing::write_file(vault / "Compost.md", "# Compost\n\nTurn weekly.\n");
    // The third note lies in a subfolder. The summary later has to say 3, so notes below the top
    // folder are counted too, and the link to Compost adds none.
    testing::write_file(vault / "journal" / "2026-01-05.md", "# 2026-01-05\n\n- [ ] water the garden\n");
    // One path, for the one click on the browse button below. It is dumped as JSON, which keeps
    // the space and any quotes in the path intact inside the environment variable.
    json answers = json::array({vault.string()});
    WindowDriver window(dir.path(), 4567, {{"HALVO_TEST_DIALOG_ANSWERS", answers.dump()}});
    ASSERT_TRUE(window.started());

    // The list lives in the page's window object and is lost when another page loads. The script
    // is therefore put in front of the first wait on the set-up page and again in front of the
    // first wait on the main page. Besides policy violations it keeps uncaught script errors.
    const std::string faults_recorder =
        "window.__faults = [];"
        "document.addEventListener('securitypolicyviolation', (e) => window.__faults.push(e.violatedDirective + ' ' + e.blockedURI));"
        "window.addEventListener('error', (e) => window.__faults.push('error ' + e.message));";
    // The path alone would hold as soon as the page began to load. A drawn icon and the deselected
    // option are required too, so that the clicks that follow meet a page whose script has been at
    // work.
    EXPECT_EQ(window.run_across_navigation(faults_recorder + wait_then("location.pathname.endsWith('/setup.html') && document.querySelector('svg.halvo-icon')"
                                                     " && !document.getElementById('opt-acp').classList.contains('selected')",
                                                     "document.title")),
              "Halvo Setup");
    window.screenshot("window-setup-0-welcome");

    // The script answers at once and does not wait for the chooser. Its result is picked up by the
    // next wait, which looks for the layout text that follows from the chosen folder.
    window.run("const done = arguments[0]; document.getElementById('beta-acknowledge').click();"
               "document.getElementById('welcome-next').click(); document.getElementById('browse-btn').click(); done(null);");
    // The status text is the later sign: once it starts with "Detected", the folder has been taken
    // over and examined. The input's value is then compared with the vault's path, and the second
    // element says whether the notes in it were noticed.
    EXPECT_EQ(window.run(wait_then("document.getElementById('setup-vault-layout-status').textContent.startsWith('Detected')",
                                   "[document.getElementById('notes-dir-input').value,"
                                   " document.getElementById('setup-vault-layout-status').textContent.includes('Existing notes were found.')]")),
              json::array({vault.string(), true}));
    window.screenshot("window-setup-1-notes-folder");

    // Setting `value` from a script fires no event, so `type` sends an "input" event itself; a
    // page that listens for typing would otherwise not learn of the text. The provider is chosen
    // before its fields are filled.
    window.run(
        "const done = arguments[0];"
        "document.getElementById('notes-next-btn').click();"
        "document.getElementById('opt-openai-api').click();"
        "const type = (id, text) => { const el = document.getElementById(id); el.value = text; el.dispatchEvent(new Event('input')); };"
        "type('api-base-url', 'http://127.0.0.1:9/v1'); type('api-key', 'sk-test-key'); type('api-model', 'local-model');"
        "done(null);");
    window.screenshot("window-setup-2-provider");
    // The click is handed over as the third argument of `wait_then`, so that clicking and waiting
    // travel in one script. The step counts as reached when its panel is the active one.
    EXPECT_EQ(window.run(wait_then("document.getElementById('step-3').classList.contains('active')", "'extras'",
                                   "document.getElementById('setup-btn').click();")),
              "extras");
    window.screenshot("window-setup-3-extras");

    window.run("const done = arguments[0]; document.getElementById('optional-finish-btn').click(); done(null);");
    // The open button stays hidden until the set-up is through, so its appearance ends the wait.
    // Each row of the summary becomes one entry, the first child's text as the key and the
    // second's as the value; the number of notes is therefore the text "3".
    json summary = window.run(wait_then("!document.getElementById('open-btn').hidden",
                                        "Object.fromEntries([...document.querySelectorAll('.detail-row')].map((r) =>"
                                        " [r.children[0].textContent, r.children[1].textContent]))"));
    window.screenshot("window-setup-4-finish");
    EXPECT_EQ(summary["Notes folder"], vault.string()) << summary.dump();
    EXPECT_EQ(summary["Notes indexed"], "3") << summary.dump();
    EXPECT_EQ(summary["Provider"], "OpenAI-compatible API") << summary.dump();
    EXPECT_EQ(summary["Vault layout"], "Preserve existing") << summary.dump();
    // This has to be read before the button below is clicked, because the list goes with the
    // set-up page.
    EXPECT_EQ(window.run("const done = arguments[0]; done(window.__faults);"), json::array());

    window.run("const done = arguments[0]; document.getElementById('open-btn').click(); done(null);");
    // The path is tested first, since the set-up page may still be showing just after the click.
    // `typeof` guards the key until the main page's script has declared it, and a key that is
    // still empty keeps the wait going. The expected answer is the fixed prefix followed by the
    // chosen folder.
    EXPECT_EQ(window.run_across_navigation(faults_recorder + wait_then("location.pathname.endsWith('/index.html') && typeof libraryWorkspaceKey === 'string'"
                                                     " && libraryWorkspaceKey && !document.querySelector('i[data-halvo-icon]')",
                                                     "libraryWorkspaceKey")),
              "halvo_library:" + vault.string());
    // Still there a moment later: the main page did not send the window back to set-up.
    EXPECT_EQ(window.run("const done = arguments[0]; setTimeout(() => done([location.pathname, window.__faults]), 1500);"),
              json::array({"/index.html", json::array()}));

    // The ordered type keeps the keys as they stand in the file. The plain `json` type sorts them
    // by name, and the comparison of their order below would then say nothing about what was
    // written.
    auto written = nlohmann::ordered_json::parse(testing::read_file(dir / "data" / "app.halvo.desktop" / ".halvo.json"));
    std::vector<std::string> keys;
    for (const auto& [key, value] : written.items()) keys.push_back(key);
    // The order of the first seven keys is compared; later ones are left open. The `min` keeps the
    // end inside the list: a file with five keys gives five names, which simply differ from the
    // expected seven, where `begin() + 7` would point past the end.
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + std::min<size_t>(keys.size(), 7)),
              (std::vector<std::string>{"notesDir", "dbPath", "embedding", "providers", "ui", "telegram", "analytics"}));
    EXPECT_EQ(written["notesDir"], vault.string());
    EXPECT_EQ(written["dbPath"], ".halvo/index.db");
    // Reading a missing key of a mutable value adds it as null, so this line alone would not tell
    // an absent "embedding" from a null one. The comparison of the keys above has already shown
    // that it is in the file.
    EXPECT_TRUE(written["embedding"].is_null());
    // The chosen provider first; the back end adds its built-in ones after it.
    ASSERT_GE(written["providers"].size(), 1u) << written.dump(2);
    // Index 0 may be read because of the assertion on the size just before; on an empty list that
    // one stops the test. The values are those typed into the form.
    EXPECT_EQ(written["providers"][0]["kind"], "openai-api");
    EXPECT_EQ(written["providers"][0]["baseUrl"], "http://127.0.0.1:9/v1");
    EXPECT_EQ(written["providers"][0]["model"], "local-model");
    EXPECT_EQ(written["providers"][0]["enabled"], true);
    const auto& ui = written["ui"];
    EXPECT_EQ(ui["theme"], "default-dark");
    EXPECT_EQ(ui["sidebarVisible"], false);
    EXPECT_EQ(ui["activeProvider"], "openai-api");
    EXPECT_EQ(ui["activeModel"], "local-model");
    EXPECT_EQ(ui["runInTray"], false);
    EXPECT_EQ(ui["launchMinimizedOnLogin"], false);
    EXPECT_EQ(ui["speechTranscriptionMode"], "local_whisper");
    EXPECT_TRUE(ui["speechModel"].is_null());
    // Compared as dumped text in the ordered type, so the order of the three fields counts too.
    // "preserve_existing" is the stored form of what the summary shows as "Preserve existing".
    EXPECT_EQ(ui["vaultLayoutPreferences"].dump(),
              nlohmann::ordered_json::array({{{"notesDir", vault.string()}, {"mode", "preserve_existing"}, {"dailyNoteFormat", "auto"}}}).dump());
    EXPECT_EQ(written["telegram"]["enabled"], false);
    EXPECT_EQ(written["analytics"]["enabled"], false);
}

// The note panel on the real notes back end: a fixture note opens, typing autosaves into its
// file, a write from outside meets the conflict banner, and "Overwrite with my draft" wins.
// Brings the index up to date with `sync_command`, opens the note titled `title` in edit mode with
// the cursor at the end, and answers the editor's text. Faults the page meets collect in
// window.__faults.
json edit_note(WindowDriver& window, const std::string& sync_command, const std::string& title) {
    // The steps depend on each other: the sync lets the index know the note, `get_page` turns the
    // title into an id, and navigation needs that id. The editor then appears late, so `ready`
    // polls for its content element before the cursor is moved. `json(...).dump()` makes a quoted
    // literal, so a quote in a title does not end the string in the script. A failed step answers
    // "error ...", which no caller expects.
    return window.run(
        "const done = arguments[0];" + testing::k_record_faults +
        "const start = () => libraryWorkspaceKey ? go() : setTimeout(start, 20);"
        "const go = () => invoke(" + json(sync_command).dump() + ").then(() => invoke('get_page', {title: " + json(title).dump() + "}))"
        "  .then((detail) => attemptNoteNavigation({pageId: detail.page.id}, {enterEdit: true}))"
        "  .then(() => { const ready = () => noteEditor && document.querySelector('#note-editor-host .cm-content')"
        "    ? (noteEditor.setSelectionRange(noteEditor.getValue().length), done(noteEditor.getValue())) : setTimeout(ready, 20); ready(); },"
        "    (error) => done('error ' + error));"
        "start();");
}

// Two saves with a foreign write between them. The first makes the page and the file agree; the
// foreign write then breaks that agreement, so the second round of typing has to end in the
// conflict.
TEST(WebDriver, NoteEditsAutosaveAndWinAConflictInTheRealWindow) {
    testing::TempDir dir;
    auto vault = dir / "vault";
    testing::write_file(vault / "garden.md", "---\ntitle: Garden\n---\n\nSeeds to order.\n");
    testing::write_file(dir / "data" / "app.halvo.desktop" / ".halvo.json",
                        "{\"notesDir\": \"" + vault.string() + "\", \"dbPath\": \".halvo/index.db\"}");
    WindowDriver window(dir.path(), 15401);
    ASSERT_TRUE(window.started());

    // A fragment, not a whole script: the text around it must declare `done` and `want`. The
    // status has to equal `want` exactly, and the same string is answered.
    const std::string wait_status = "const check = () => document.getElementById('note-save-status').textContent === want"
                                    "  ? done(want) : setTimeout(check, 20);"
                                    "check();";
    // The file starts with front matter, yet the editor is expected to hold the body alone. The
    // saved file is searched for its body text for the same reason.
    json opened = edit_note(window, "sync_preserving_files", "Garden");
    EXPECT_EQ(opened, "Seeds to order.\n") << opened.dump();

    window.type("Tomatoes.");
    // First the keys have to arrive in the editor, and only then is the status looked at. Looking
    // at the status at once could accept a "Saved" that speaks of the text before these keys.
    EXPECT_EQ(window.run("const done = arguments[0]; const want = 'Saved';"
                         "const typed = () => noteEditor.getValue().includes('Tomatoes.') ? wait() : setTimeout(typed, 20);"
                         "const wait = () => { " + wait_status + " }; typed();"),
              "Saved");
    // `edit_note` left the cursor at the end, after the line break, so the typed word starts a new
    // line: "Seeds to order.\nTomatoes.".
    EXPECT_NE(testing::read_file(vault / "garden.md").find("Seeds to order.\nTomatoes."), std::string::npos)
        << testing::read_file(vault / "garden.md");

    // The new body shares nothing with the draft, so the searches at the end can tell clearly
    // whose text is in the file. The typing after it is what gives the page something to save
    // against the changed file.
    testing::write_file(vault / "garden.md", "---\ntitle: Garden\n---\n\nChanged elsewhere.\n");
    window.type(" Mine.");
    EXPECT_EQ(window.run("const done = arguments[0]; const want = 'External change detected'; " + wait_status),
              "External change detected");
    // The conflict must not cost the draft: the banner is visible and the editor still ends with
    // what was typed after the foreign write.
    EXPECT_EQ(window.run("const done = arguments[0];"
                         "done(!document.getElementById('note-conflict-banner').hidden && noteEditor.getValue().endsWith(' Mine.'));"),
              true);
    // The status read "External change detected" a moment ago, so the "Saved" awaited here comes
    // from the overwrite and not from the earlier autosave.
    EXPECT_EQ(window.run("const done = arguments[0]; document.getElementById('note-conflict-overwrite-btn').click();"
                         "const want = 'Saved'; " + wait_status),
              "Saved");
    // "Tomatoes." and " Mine." were typed in two rounds, on either side of the foreign write.
    // Finding them joined shows that the whole draft was written, and the second search shows that
    // the foreign text was replaced and not merged.
    std::string written = testing::read_file(vault / "garden.md");
    EXPECT_NE(written.find("Tomatoes. Mine."), std::string::npos) << written;
    EXPECT_EQ(written.find("Changed elsewhere."), std::string::npos) << written;
    EXPECT_EQ(window.run("const done = arguments[0]; done(window.__faults);"), json::array());
}

// Quitting inside the autosave delay: the page leaves before the process ends, so the draft it
// records on the way out is there at the next start, which offers it again; the file is untouched.
TEST(WebDriver, ADraftTypedJustBeforeQuittingIsRecoveredAtTheNextStart) {
    testing::TempDir dir;
    auto vault = dir / "vault";
    // Kept in a variable because the whole file is compared with it after the quit, front matter
    // included.
    const std::string original = "---\ntitle: Garden\n---\n\nSeeds to order.\n";
    testing::write_file(vault / "garden.md", original);
    testing::write_file(dir / "data" / "app.halvo.desktop" / ".halvo.json",
                        "{\"notesDir\": \"" + vault.string() + "\", \"dbPath\": \".halvo/index.db\"}");
    // Both windows are given the same homes. The second start finds the draft only because it
    // reads the data that the first one left there.
    const WindowDriver::Homes homes{dir / "data", dir / "config"};
    const auto program = WindowDriver::built_program();
    {
        // The inner block ends the first driver before the second is made, so the two never hold
        // the same homes at once.
        WindowDriver window(homes, 15413);
        ASSERT_TRUE(window.open_session(program));
        json opened = edit_note(window, "sync_preserving_files", "Garden");
        ASSERT_EQ(opened, "Seeds to order.\n") << opened.dump();
        // The autosave is held off, as it is for a second after each key.
        window.run("const done = arguments[0]; scheduleNoteAutosave = () => {}; done(null);");
        // With the scheduling function replaced by an empty one, these keys start no autosave. The
        // text exists in the page alone until the quit.
        window.type("Tomatoes.");
        // Waits until the last key has reached the editor, then asks whether the page counts the
        // text as an unsaved draft. A signal sent earlier could end the program with only part of
        // the word typed.
        EXPECT_EQ(window.run(wait_then("noteEditor.getValue().endsWith('Tomatoes.')", "hasLocalNoteDraft()")), true);

        // A termination request quits as the menu's Quit does. The engine's processes finish
        // on their own, as they do when nothing signals them.
        const std::vector<pid_t> running = window.launched(program);
        // The signal goes to `running[0]`, so there has to be one. Requiring exactly one also
        // makes sure that the process signalled is the program under test and not one of several.
        ASSERT_EQ(running.size(), 1u);
        ::kill(running[0], SIGTERM);
        // The draft is recorded on the way out, so the next start has to come after the end of
        // these processes. The assertion leaves the test here if they are still running after a
        // minute.
        ASSERT_TRUE(window.wait_for_program_processes_to_end(60s)) << "the program did not end on SIGTERM";
    }
    // The body on disk still lacks "Tomatoes.", so the word found after the next start can have
    // come only from the recorded draft.
    EXPECT_EQ(testing::read_file(vault / "garden.md"), original);

    WindowDriver again(homes, 15419);
    ASSERT_TRUE(again.open_session(program));
    // Start-up has restored the workspace; a recovered draft is being put back into the editor.
    // The workspace key is set once start-up is restoring: before that, the page's scripts have run
    // but `workspaceRestored` is still the settled placeholder.
    json recovered = again.run_across_navigation(
        "const done = arguments[0];"
        "const status = () => document.getElementById('note-save-status').textContent;"
        "const settled = () => !noteIsEditing || (noteEditor && status() === 'Recovered draft')"
        "  ? done([activeNoteSource && activeNoteSource.title, status(), noteEditor ? noteEditor.getValue() : null])"
        "  : setTimeout(settled, 20);"
        "const start = () => typeof libraryWorkspaceKey === 'undefined' || !libraryWorkspaceKey"
        "  ? setTimeout(start, 20) : workspaceRestored.then(settled);"
        "start();");
    // The script's wait also ends when no note is being edited. A start without a recovery
    // therefore answers with the title and status it did reach, which the message prints, and does
    // not run into the time limit. On success the text is the file's body plus the word that was
    // never saved to it.
    EXPECT_EQ(recovered, json::array({"Garden", "Recovered draft", "Seeds to order.\nTomatoes."})) << recovered.dump();
}

// The note's file goes while its draft is open (deleted, then moved away), before any autosave:
// the page says so, and Overwrite writes the draft back where the note was; a moved copy stays.
TEST(WebDriver, OverwriteWritesADraftBackWhenItsFileWentInTheRealWindow) {
    // The rounds share one window and one note: the first takes the file away by deleting it, the
    // second by moving it. The second starts from the file that the first round's overwrite put
    // back, so their order matters.
    testing::TempDir dir;
    auto vault = dir / "vault";
    testing::write_file(vault / "garden.md", "---\ntitle: Garden\n---\n\nSeeds to order.\n");
    testing::write_file(dir / "data" / "app.halvo.desktop" / ".halvo.json",
                        "{\"notesDir\": \"" + vault.string() + "\", \"dbPath\": \".halvo/index.db\"}");
    WindowDriver window(dir.path(), 15437);
    ASSERT_TRUE(window.started());
    json opened = edit_note(window, "sync_preserving_files", "Garden");
    ASSERT_EQ(opened, "Seeds to order.\n") << opened.dump();
    // The autosave is held off, as it is for a second after each key.
    window.run("const done = arguments[0]; scheduleNoteAutosave = () => {}; done(null);");
    // These four are JavaScript expressions and statements put together into the waits below, so
    // each must make sense inside a larger script.
    const std::string banner_shown = "!document.getElementById('note-conflict-banner').hidden";
    const std::string overwrite = "document.getElementById('note-conflict-overwrite-btn').click();";
    const std::string saved = "document.getElementById('note-save-status').textContent === 'Saved'";
    // Id comments are cut out before comparing, together with the white space in front of them:
    // "Tomatoes. <!-- id:blk_1 -->" becomes "Tomatoes.". The text can then be compared whether or
    // not such comments are in the editor.
    const std::string draft = "noteEditor.getValue().replace(/\\s*<!-- id:\\w+ -->/g, '')";
    // One round: the keys to type, and where the file goes afterwards. The empty path doubles as
    // the sign for deleting, so a move must name a target.
    struct Step {
        const char* typed;
        std::filesystem::path moved_to;  // empty: deleted
    };
    // The second text starts with a space because it continues the first: after both rounds the
    // line reads "Tomatoes. Beans.".
    const Step steps[] = {{"Tomatoes.", {}}, {" Beans.", vault / "old" / "garden.md"}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.typed);
        window.type(step.typed);
        // The file may be taken away only once the page holds an unsaved draft; otherwise there
        // would be nothing for Overwrite to bring back.
        ASSERT_EQ(window.run(wait_then(draft + ".endsWith(" + json(step.typed).dump() + ")", "hasLocalNoteDraft()")), true);
        // Read before the file is moved. The copy at the new place is compared with it after the
        // overwrite, which shows that the draft went to the old path and not after the moved file.
        const std::string before = testing::read_file(vault / "garden.md");
        if (step.moved_to.empty()) {
            std::filesystem::remove(vault / "garden.md");
        } else {
            // A rename does not create missing folders, so "old" has to exist first.
            std::filesystem::create_directories(step.moved_to.parent_path());
            std::filesystem::rename(vault / "garden.md", step.moved_to);
        }
        // The scheduling of autosaves is switched off, so the notice has to appear without one.
        // The text is compared in full, as it tells the user of both ways out.
        EXPECT_EQ(window.run(wait_then(banner_shown, "document.getElementById('note-conflict-copy').textContent")),
                  "This note can no longer be read on disk. Your draft is still here: overwrite to write it back, or close the note to discard it.");
        // The button is clicked and the wait ends at "Saved"; the answer is the editor's text
        // without id comments. Round one gives "Seeds to order.\nTomatoes.", round two the same
        // with " Beans." after it.
        EXPECT_EQ(window.run(wait_then(saved, draft, overwrite)), "Seeds to order.\nTomatoes." +
                  std::string(step.moved_to.empty() ? "" : " Beans."));
        std::string written = testing::read_file(vault / "garden.md");
        EXPECT_NE(written.find("Seeds to order.\nTomatoes."), std::string::npos) << written;
        // After a move there are two files to look at: the one written anew at the old path with
        // the longer draft, and the moved one, which must still hold the text from before the
        // round.
        if (!step.moved_to.empty()) {
            EXPECT_NE(written.find("Tomatoes. Beans."), std::string::npos) << written;
            EXPECT_EQ(testing::read_file(step.moved_to), before);
        }
    }
    EXPECT_EQ(window.run("const done = arguments[0]; done(window.__faults);"), json::array());
}

// The ids of the lines that end in an id comment, in order.
std::vector<std::string> block_ids(const std::string& text) {
    std::vector<std::string> ids;
    // The opening "<!-- id:" is 8 characters long, hence both eights. In "- Beans <!-- id:blk_7
    // -->" it is found at 8, the id starts at 16 and " -->" at 21, so the length is 21 - 8 - 8 =
    // 5, "blk_7". The search goes on one character later; a text without such comments gives an
    // empty list.
    for (size_t at = text.find("<!-- id:"); at != std::string::npos; at = text.find("<!-- id:", at + 1))
        ids.push_back(text.substr(at + 8, text.find(" -->", at) - at - 8));
    return ids;
}

// The ids are random to the test, so they are never compared with fixed values: the list read
// after each save is compared with the one before it. A block that was there keeps its id and its
// place, and a new block adds one at the end.
TEST(WebDriver, BlockIdsStayTheSameAcrossAutosavesInTheRealWindow) {
    testing::TempDir dir;
    auto vault = dir / "vault";
    // Where the application's own layout keeps a page titled Garden.
    const auto garden = vault / "notes" / "garden.md";
    testing::write_file(garden, "---\ntitle: Garden\n---\n\nSeeds to order.\n");
    // The application's own layout: saving writes id comments for new blocks into the file.
    testing::write_file(dir / "data" / "app.halvo.desktop" / ".halvo.json",
                        "{\"notesDir\": \"" + vault.string() + "\", \"dbPath\": \".halvo/index.db\", \"ui\": "
                        "{\"vaultLayoutPreferences\": [{\"notesDir\": \"" + vault.string() +
                            "\", \"mode\": \"halvo_managed\", \"dailyNoteFormat\": \"auto\"}]}}");
    WindowDriver window(dir.path(), 15407);
    ASSERT_TRUE(window.started());

    // This uses "sync" where the other note tests use "sync_preserving_files". The expected text
    // already carries an id comment, although the fixture file was written without one.
    json opened = edit_note(window, "sync", "Garden");
    // `is_string` stands first because `get` throws on another type; with `&&` it is then not
    // reached. Only the start is compared, since the rest of the id cannot be known.
    ASSERT_TRUE(opened.is_string() && opened.get<std::string>().starts_with("Seeds to order. <!-- id:blk_")) << opened.dump();
    // The starting point for the comparisons below, taken from the file and not from the editor,
    // because it is the file whose ids have to last.
    const std::vector<std::string> seeds = block_ids(testing::read_file(garden));
    ASSERT_EQ(seeds.size(), 1u);

    // Waits until the file holds `text` and the page reads "Saved" again; answers the file.
    auto saved_with = [&](const std::string& text) {
        // "Saved" by itself could describe the save before the last keys. The editor must also
        // hold the text, no save may be under way and no timer may be waiting for another, so that
        // the file read next is the settled one.
        EXPECT_EQ(window.run(wait_then("document.getElementById('note-save-status').textContent === 'Saved' && "
                                       "noteEditor.getValue().includes(" + json(text).dump() + ") && !noteSaveInFlight && !noteSaveTimer",
                                       "true")),
                  true);
        std::string file = testing::read_file(garden);
        EXPECT_NE(file.find(text), std::string::npos) << file;
        return file;
    };
    window.type("- Tomatoes");
    const std::string first = saved_with("- Tomatoes");
    const std::vector<std::string> after_first = block_ids(first);
    // The size is asserted before the entries are used as indexes. One block was there and one was
    // typed, which makes two; the first has to carry the id it had before typing.
    ASSERT_EQ(after_first.size(), 2u) << first;
    EXPECT_EQ(after_first[0], seeds[0]);
    EXPECT_NE(first.find("- Tomatoes <!-- id:" + after_first[1] + " -->"), std::string::npos) << first;

    // Enter continues the list below the hidden id; the next autosave keeps every id.
    window.type("\xee\x80\x87" "Beans");
    // Just "Beans" was typed after Enter, yet "- Beans" is awaited: the list marker has to come
    // from the editor continuing the list.
    const std::string second = saved_with("- Beans");
    const std::vector<std::string> after_second = block_ids(second);
    // Three blocks now. The first two ids must equal those of the save before, and the third is
    // the new one.
    ASSERT_EQ(after_second.size(), 3u) << second;
    EXPECT_EQ(after_second[0], seeds[0]);
    EXPECT_EQ(after_second[1], after_first[1]) << second;
    // The two lines are searched for as one piece, so the id of Tomatoes has to stand at the end
    // of its own line. Had Enter split the line in front of the hidden comment, the id would have
    // moved down to Beans.
    EXPECT_NE(second.find("- Tomatoes <!-- id:" + after_first[1] + " -->\n- Beans <!-- id:"), std::string::npos) << second;

    // Done with no edit in between: the save changes nothing on disk, not even the file's inode.
    auto inode_of = [](const std::filesystem::path& path) {
        // A save that writes a new file and renames it over the old one changes the inode even
        // when the bytes are the same, which comparing the text would not show. The answer is 0
        // when the file cannot be examined. The word `struct` is needed because a function has the
        // name `stat` too.
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    // Taken after the last autosave has settled, so that what is compared below is the effect of
    // the Done button alone.
    const auto inode = inode_of(garden);
    // Leaving edit mode is awaited along with the save, since the status may well read "Saved"
    // before the click already.
    EXPECT_EQ(window.run(wait_then("!noteIsEditing && !noteSaveInFlight && document.getElementById('note-save-status').textContent === 'Saved'",
                                   "true", "document.getElementById('done-note-btn').click();")),
              true);
    EXPECT_EQ(testing::read_file(garden), second);
    EXPECT_EQ(inode_of(garden), inode);
    EXPECT_EQ(window.run("const done = arguments[0]; done(window.__faults);"), json::array());
}

// A new note while the page list the editor waits for comes late (as in a large vault): the keys
// typed at once and those typed after the editor came in all go to the title. Then the "Linked
// note not found" dialog closes with Escape, and when another note opens.
TEST(WebDriver, KeysTypedWhileANewNoteLoadsStayInItsTitleInTheRealWindow) {
    testing::TempDir dir;
    auto vault = dir / "vault";
    // The link names a note that does not exist in this vault. It is what opens the dialog in the
    // second half.
    testing::write_file(vault / "garden.md", "---\ntitle: Garden\n---\n\nSee [[Nowhere Yet]].\n");
    // No "What's new" prompt takes the focus at start-up.
    testing::write_file(dir / "data" / "app.halvo.desktop" / ".halvo.json",
                        "{\"notesDir\": \"" + vault.string() + "\", \"dbPath\": \".halvo/index.db\","
                        " \"ui\": {\"lastSeenChangelogVersion\": \"0.1.0\"}}");
    WindowDriver window(dir.path(), 15421);
    ASSERT_TRUE(window.started());

    // The back end's answers to the page list wait in window.__held until the test lets them go.
    json waiting = window.run(
        "const done = arguments[0];" + testing::k_record_faults +
        "const start = () => libraryWorkspaceKey ? go() : setTimeout(start, 20);"
        "const go = () => invoke('sync_preserving_files').then(() => {"
        "  const real = invoke;"
        "  window.__held = [];"
        "  invoke = (command, args) => command === 'list_pages_grouped' && window.__held"
        "    ? new Promise((resolve) => window.__held.push(() => resolve(real(command, args)))) : real(command, args);"
        "  createUntitledNoteShortcut().catch((error) => done('error ' + error));" +
        testing::then_when("noteIsEditing && !noteEditor && window.__held.length > 0", "document.activeElement.id") +
        "}, (error) => done('error ' + error));"
        "start();");
    // The script replaced the page's `invoke` after the sync: requests for the page list are
    // queued, others pass through. Its wait ends when a request is held, editing has begun and the
    // editor is still missing, so the keys below are sure to fall into that gap. The answer is the
    // focused element, which must already be the title.
    EXPECT_EQ(waiting, "note-title-input");
    window.type("Garden P");
    // `__held` is set to null before the queued calls are released, because the replaced `invoke`
    // looks at it: later requests for the page list then go straight to the back end. The queue is
    // kept in `held` meanwhile, so none of the waiting calls is lost.
    EXPECT_EQ(window.run(wait_then("document.querySelector('#note-editor-host .cm-content')", "true",
                                   "const held = window.__held; window.__held = null; held.forEach((answer) => answer());")),
              true);
    // The rest of the word is typed once the editor's content element is there. If the editor took
    // the focus on arriving, these letters would end up in the body, which is compared below.
    window.type("lan");
    // The title of the active note must equal the input's value as well. Without that, a save made
    // while only part of the title had been typed could end the wait.
    json typed = window.run(wait_then(
        "document.getElementById('note-save-status').textContent === 'Saved' && !noteSaveTimer && !noteSaveInFlight"
        "  && activeNoteSource.title === document.getElementById('note-title-input').value",
        "{focus: document.activeElement.id, title: document.getElementById('note-title-input').value, body: noteEditor.getValue()}"));
    // "Garden P" came before the editor and "lan" after it; together they give "Garden Plan". The
    // empty body shows that no letter strayed into the text.
    EXPECT_EQ(typed, json({{"focus", "note-title-input"}, {"title", "Garden Plan"}, {"body", ""}})) << typed.dump();

    // The script is used twice. `__newNote` keeps its first value through the `||`: on the second
    // use the active note is Garden, and without it the new note's id would be overwritten. The
    // link is rendered some time after the navigation, so `follow` polls until it can be clicked.
    const std::string open_garden_and_follow_link =
        "const follow = () => { const link = document.querySelector('#note-content .wikilink-unresolved');"
        "  if (link) link.click(); else setTimeout(follow, 20); };"
        "window.__newNote = window.__newNote || activeNoteSource.pageId;"
        "invoke('get_page', {title: 'Garden'}).then((detail) => attemptNoteNavigation({pageId: detail.page.id}, 'search')).then(follow);";
    // An expression, so it serves as a condition, as an answer and, with "!" in front, as its own
    // opposite; the "!" applies to the result of the whole call.
    const std::string dialog_open = "document.getElementById('wiki-link-backdrop').classList.contains('visible')";
    EXPECT_EQ(window.run(wait_then(dialog_open, "true", open_garden_and_follow_link)), true);
    window.type("\xee\x80\x8c");  // Escape
    // Besides the dialog being gone, the active note is answered: Escape must close the dialog
    // without leaving Garden or creating the missing note in its place.
    EXPECT_EQ(window.run(wait_then("!" + dialog_open, "activeNoteSource.title")), "Garden");

    EXPECT_EQ(window.run(wait_then(dialog_open, "true", open_garden_and_follow_link)), true);
    // The wait ends when the other note is active, and only then is the dialog looked at. Asking
    // for the dialog's state as the answer, not as a condition, makes a dialog left open show up
    // as `true` at once.
    EXPECT_EQ(window.run(wait_then("activeNoteSource.pageId === window.__newNote", dialog_open,
                                   "attemptNoteNavigation({pageId: window.__newNote}, 'search');")),
              false);
    EXPECT_EQ(window.run("const done = arguments[0]; done(window.__faults);"), json::array());
}

// The three notes are indexed through the bridge, then read back twice from the sidebar: as groups
// with counts, and as the hit of a search. The sync has to be over before either can show them.
TEST(WebDriver, SidebarListsAndSearchesTheVaultThroughTheRealCommands) {
    testing::TempDir dir;
    const auto vault = dir / "vault";
    // The sidebar and its counts are switched on in the stored configuration, since the test reads
    // both and opens neither by a click.
    testing::write_file(dir / "data" / "app.halvo.desktop" / ".halvo.json",
                        "{\"notesDir\": \"" + vault.string() + "\", \"dbPath\": \".halvo/index.db\","
                        " \"ui\": {\"sidebarVisible\": true, \"sidebarShowCounts\": true}}");
    // Each note is made for a different group. Garden has neither a type nor a folder and ends up
    // in "other", Ada has no type but lies in "people", and the third names its type "concept" in
    // the front matter.
    testing::write_file(vault / "garden.md", "# Garden\n\nRaised beds and tomato seeds for the spring.\n");
    testing::write_file(vault / "people" / "ada.md", "---\ntitle: Ada Lovelace\n---\n\nNotes on the engine.\n");
    testing::write_file(vault / "reading.md", "---\ntitle: Entropy\ntype: concept\n---\n\nHeat and order.\n");
    WindowDriver window(dir.path(), 104729);
    ASSERT_TRUE(window.started());

    // Start-up has restored the workspace; the index is brought up to date through the page's bridge.
    json synced = window.run_across_navigation(
        "const done = arguments[0];"
        "window.__faults = [];"
        "document.addEventListener('securitypolicyviolation', (e) => window.__faults.push(e.violatedDirective + ' ' + e.blockedURI));"
        "const check = () => typeof libraryWorkspaceKey === 'undefined' || !libraryWorkspaceKey || !sidebarOpen"
        "  || !localStorage.getItem(libraryWorkspaceKey + ':location') ? setTimeout(check, 20)"
        "  : window.HalvoBridge.invoke('sync').then(() => { refreshSidebarNotesNow(); done('synced'); }, (e) => done('sync failed: ' + e));"
        "check();");
    // A failed sync answers with its error text. It stops the test here, because the next script
    // polls for a note that would not come.
    ASSERT_EQ(synced, "synced");

    // The poll waits for a note in the last expected group and then reads the groups in the order
    // of the page, each as its name and count, such as "person 1".
    json browse = window.run(
        "const done = arguments[0];"
        "const check = () => {"
        "  const other = document.querySelector('.sidebar-group[data-group=\"other\"] .sidebar-note');"
        "  if (!other) return setTimeout(check, 20);"
        "  done({groups: Array.from(document.querySelectorAll('.sidebar-group'), (g) => g.dataset.group + ' ' +"
        "          g.querySelector('.sidebar-group-count').textContent),"
        "        other: other.title});"
        "};"
        "check();");
    // The order of the groups is part of the comparison, and so is "daily-note 0": a group without
    // notes is still listed.
    EXPECT_EQ(browse, json({{"groups", {"daily-note 0", "person 1", "concept 1", "other 1"}}, {"other", "Garden"}})) << browse.dump();

    // The value is set by script, so the "input" event has to be sent by hand; it bubbles, which
    // lets a listener on an enclosing element hear it too. The word stands in one of the three
    // notes only, in its body and not in its title.
    json hits = window.run(
        "const done = arguments[0];"
        "const input = document.getElementById('sidebar-search-input');"
        "input.value = 'tomato';"
        "input.dispatchEvent(new Event('input', {bubbles: true}));"
        "const check = () => {"
        "  const hit = document.querySelector('.sidebar-search-result');"
        "  if (!hit) return setTimeout(check, 20);"
        "  done({title: hit.querySelector('.sidebar-search-result-title').textContent,"
        "        passage: hit.querySelector('.sidebar-search-result-passage').textContent,"
        "        faults: window.__faults});"
        "};"
        "check();");
    // The passage is the paragraph with the word in it, without the heading above. The faults were
    // collected from the first script on, so this empty list covers browsing as well as searching.
    EXPECT_EQ(hits, json({{"title", "Garden"}, {"passage", "Raised beds and tomato seeds for the spring."}, {"faults", json::array()}}))
        << hits.dump();
}

// The window a new handle belongs to: the one that was not there before, waited for.
std::string wait_for_new_window(WindowDriver& window, const std::vector<std::string>& known) {
    // The handles are asked for every 20 ms, and the first one not in `known` is returned. After a
    // minute the answer is an empty string, which callers have to test before switching. A window
    // that is still closing counts as new unless it is in `known`.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& handle : window.handles()) {
            if (std::find(known.begin(), known.end(), handle) == known.end()) return handle;
        }
        std::this_thread::sleep_for(20ms);
    }
    return {};
}

// Waits for an exact number of windows and says whether it was reached within a minute. The count
// is compared before the deadline, so a number that already fits is accepted at once. The list of
// handles can be asked for even when the driver's current window has closed, but a script cannot
// run there, so callers switch to another window afterwards.
bool wait_for_window_count(WindowDriver& window, size_t count) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (window.handles().size() != count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Settings against the real back end: opened on a tab alias and moved by the shell; "Cancel"
// writes nothing (after a Base16 import); a save writes exactly the changed fields, keeps a
// provider kind the page does not know first, repaints the main window and closes Settings.
TEST(WebDriver, SettingsWindowSavesExactlyTheChangedFields) {
    // Settings is opened twice. The first visit ends in Cancel and the file must be the same to
    // the byte; the second ends in Save and the file before and after is compared field by field.
    // The main window stays open throughout and is where each visit is asked for.
    testing::TempDir dir;
    std::filesystem::path config_path = dir / "data" / "app.halvo.desktop" / ".halvo.json";
    // The kind "future-llm" is one that the page has no form for, and it stands first, so both
    // losing it and moving it would be noticed. The key "sk-old" is never touched below and must
    // survive the save.
    nlohmann::ordered_json initial = {
        {"notesDir", (dir / "vault").string()},
        {"dbPath", ".halvo/index.db"},
        {"providers", {{{"kind", "future-llm"}, {"model", "f1"}, {"enabled", true}},
                       {{"kind", "openai-api"}, {"apiKey", "sk-old"}, {"baseUrl", "http://127.0.0.1:9/v1"}, {"model", "m1"}, {"enabled", true}}}},
        // The folder's layout choice is already stored: every save writes the one the form shows.
        {"ui", {{"theme", "default-dark"}, {"activeProvider", "openai-api"}, {"activeModel", "m1"},
                {"vaultLayoutPreferences", {{{"notesDir", (dir / "vault").string()}, {"mode", "halvo_managed"}, {"dailyNoteFormat", "halvo"}}}}}},
    };
    testing::write_file(config_path, initial.dump(2));
    // The colours are written without "#", as Base16 files have them. The value of base0D is
    // compared after the import, where it is expected with the "#" in front.
    testing::write_file(dir / "themes" / "fixture.yaml",
                        "scheme: \"Fixture\"\nauthor: \"Test\"\nbase00: \"101820\"\nbase01: \"1c2a38\"\nbase02: \"2a3d50\"\nbase03: \"5b7085\"\n"
                        "base04: \"8aa0b5\"\nbase05: \"d8e4f0\"\nbase06: \"e8f0f8\"\nbase07: \"ffffff\"\nbase08: \"e06c75\"\nbase09: \"d19a66\"\n"
                        "base0A: \"e5c07b\"\nbase0B: \"98c379\"\nbase0C: \"56b6c2\"\nbase0D: \"ff8800\"\nbase0E: \"c678dd\"\nbase0F: \"be5046\"\n");
    WindowDriver window(dir.path(), 3301);
    ASSERT_TRUE(window.started());
    EXPECT_EQ(window.run(wait_then("typeof libraryWorkspaceKey === 'string' && libraryWorkspaceKey && !document.querySelector('i[data-halvo-icon]')",
                                   "'ready'")),
              "ready");
    // Kept as the known window: a handle other than this one belongs to Settings, and it is the
    // way back after Settings has closed.
    const std::string main = window.current_handle();
    // One round trip writes the record in the back end's own form, so the diffs below show only edits.
    EXPECT_EQ(window.run("const done = arguments[0]; const B = window.HalvoBridge;"
                         "B.invoke('get_config').then((c) => B.invoke('set_config', {config: c})).then(() => done('ok'), (e) => done('error ' + e));"),
              "ok");
    // The listener is set up before any change is made, so the event of the save further down
    // cannot be missed. The list stays in the main window, which is not reloaded in between.
    window.run("const done = arguments[0]; window.__themes = [];"
               "window.HalvoBridge.listen('theme_changed', (e) => window.__themes.push(e.payload)); done(null);");

    // The expression ends in the folder's value, so an empty field counts as not ready even when
    // the page already calls itself loaded.
    const std::string settings_ready = "document.body.dataset.loaded === 'true' && document.getElementById('notes-dir').value";
    // A list that exists is kept and not emptied, so running this again in the same page does not
    // drop faults found earlier.
    const std::string fault_recorder =
        "window.__faults = window.__faults || [];"
        "document.addEventListener('securitypolicyviolation', (e) => window.__faults.push(e.violatedDirective + ' ' + e.blockedURI));";

    // Opened on "integrations": the Capture tab. Measured from the request to a filled form.
    auto opened_at = std::chrono::steady_clock::now();
    EXPECT_EQ(window.run("const done = arguments[0]; window.HalvoBridge.invoke('open_settings', {tab: 'integrations'}).then(() => done('ok'), (e) => done('error ' + e));"),
              "ok");
    std::string settings = wait_for_new_window(window, {main});
    ASSERT_FALSE(settings.empty());
    // Scripts run in the driver's current window, and a new window does not become current by
    // itself.
    ASSERT_TRUE(window.switch_to(settings));
    EXPECT_EQ(window.run_across_navigation(fault_recorder + wait_then(settings_ready, "document.querySelector('.tab-panel.active').id")), "tab-capture");
    // This is printed for information and no limit is set on it, so a slow machine does not fail
    // the test.
    auto filled_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opened_at).count();
    std::printf("settings: open_settings to a filled form in %lld ms\n", static_cast<long long>(filled_ms));
    EXPECT_EQ(window.title(), "Halvo Settings");

    // The shell moves the open window to another tab.
    ASSERT_TRUE(window.switch_to(main));
    // Both outcomes answer null, as the result is seen elsewhere: the old handle is still valid
    // below, and the window behind it has moved to the System tab. "account" is again an alias and
    // not the name of the tab.
    window.run("const done = arguments[0]; window.HalvoBridge.invoke('open_settings', {tab: 'account'}).then(() => done(null), () => done(null));");
    ASSERT_TRUE(window.switch_to(settings));
    EXPECT_EQ(window.run(wait_then("document.getElementById('tab-system').classList.contains('active')", "'system'")), "system");
    window.screenshot("window-settings-system");

    // A Base16 import and other edits, then Cancel: nothing is written.
    std::string before_cancel = testing::read_file(config_path);
    // The import runs on after the click, so the script polls the page's draft until its theme is
    // "custom". "ff8800" from the file has become "#ff8800", and the name of the scheme came
    // along.
    EXPECT_EQ(window.run("const done = arguments[0];"
                         "document.getElementById('theme-file-path').value = " + json((dir / "themes" / "fixture.yaml").string()).dump() + ";"
                         "document.getElementById('import-theme-btn').click();"
                         "const check = () => settingsThemeDraft.theme === 'custom' ? done([settingsThemeDraft.customColors.scheme,"
                         "  settingsThemeDraft.customColors.base0D, document.getElementById('toast').textContent]) : setTimeout(check, 20);"
                         "check();"),
              json::array({"Fixture", "#ff8800", "Theme imported"}));
    window.run("const done = arguments[0]; document.getElementById('sidebar-show-counts-toggle').click();"
               "document.getElementById('cancel-btn').click(); done(null);");
    // The file is read after the window has gone, so that a write made while closing would be seen
    // too.
    ASSERT_TRUE(wait_for_window_count(window, 1));
    EXPECT_EQ(testing::read_file(config_path), before_cancel);

    // Again, with edits on three tabs, then Save.
    ASSERT_TRUE(window.switch_to(main));
    window.run("const done = arguments[0]; window.HalvoBridge.invoke('open_settings', {tab: 'ai'}).then(() => done(null), () => done(null));");
    // This counts on the earlier Settings window being closed, as was asserted above; while it was
    // open, its old handle would be returned as the new one.
    settings = wait_for_new_window(window, {main});
    ASSERT_FALSE(settings.empty());
    ASSERT_TRUE(window.switch_to(settings));
    EXPECT_EQ(window.run_across_navigation(fault_recorder + wait_then(settings_ready, "document.querySelector('.tab-panel.active').id")), "tab-ai");
    // The state just before the edits. It is parsed again and not taken from `initial`, because
    // the round trip at the start may have added fields.
    auto before = nlohmann::json::parse(testing::read_file(config_path));
    // The edits are spread over the theme, two sidebar switches, the embedding fields and the
    // model of one provider, and each must turn up in the comparison below. The group is opened by
    // its heading's text before the swatch in it is clicked. The script answers the faults met so
    // far, hence the empty list.
    EXPECT_EQ(window.run(
                  "const done = arguments[0];"
                  "const type = (id, text) => { const el = document.getElementById(id); el.value = text; el.dispatchEvent(new Event('input')); };"
                  "const click = (selector) => document.querySelector(selector).click();"
                  "click('.tab-btn[data-tab=\"workspace\"]');"
                  "[...document.querySelectorAll('.theme-group-header')].find((h) => h.textContent.includes('Open Source Classics')).click();"
                  "click('.theme-swatch[data-theme=\"nord\"]');"
                  "click('#sidebar-show-timestamps-toggle'); click('#sidebar-show-counts-toggle');"
                  "click('.tab-btn[data-tab=\"ai\"]');"
                  "type('embed-url', 'http://127.0.0.1:9/v1'); type('embed-model', 'nomic-embed'); type('embed-dims', '512');"
                  "click('.provider-header[data-provider-body=\"apikey-body\"]'); type('api-model', 'm2');"
                  "done(window.__faults);"),
              json::array());
    window.screenshot("window-settings-ai");
    window.run("const done = arguments[0]; document.getElementById('save-btn').click(); done(null);");
    // The window closes on saving, and the file is read only after that.
    ASSERT_TRUE(wait_for_window_count(window, 1));
    auto after = nlohmann::json::parse(testing::read_file(config_path));

    // Providers by kind (the page lists its own kinds in a fixed order after the kept ones).
    auto by_kind = [](const json& list) {
        // As a map the providers can be compared whatever their order. Of two entries with the
        // same kind the later one would stay.
        std::map<std::string, json> out;
        for (const auto& provider : list) out[provider["kind"].get<std::string>()] = provider;
        return out;
    };
    auto providers_before = by_kind(before["providers"]);
    auto providers_after = by_kind(after["providers"]);
    ASSERT_TRUE(providers_before.contains("openai-api"));
    // The one expected change is made to the old state, and then both are compared whole. This
    // shows that the key, the address and the unknown provider came through untouched.
    providers_before["openai-api"]["model"] = "m2";
    EXPECT_EQ(json(providers_after), json(providers_before));
    // The map above says nothing about order, so the first place is looked at separately.
    EXPECT_EQ(after["providers"][0]["kind"], "future-llm");
    // Providers have been dealt with, and a list whose entries moved would fill the difference
    // with paths by index. Without them the rest can be compared by path alone.
    before.erase("providers");
    after.erase("providers");
    // The difference is a JSON Patch: a list of operations with a path each, so a changed theme
    // appears as "/ui/theme". An embedding that was not an object before is one operation on
    // "/embedding", not one for each of its fields. The set then has to match exactly, so an extra
    // changed field is an error as much as a missing one.
    auto diff = nlohmann::json::diff(before, after);
    std::set<std::string> changed;
    for (const auto& op : diff) changed.insert(op["path"].get<std::string>());
    // The speech model select shows the model in force ("base.en" when none is stored), and a save
    // writes what it shows.
    EXPECT_EQ(changed, (std::set<std::string>{"/ui/theme", "/ui/sidebarShowTimestamps", "/ui/sidebarShowCounts", "/embedding",
                                              "/ui/activeModel", "/ui/speechModel"}))
        << diff.dump(2);
    EXPECT_EQ(after["ui"]["speechModel"], "base.en");
    EXPECT_EQ(after["ui"]["theme"], "nord");
    EXPECT_EQ(after["ui"]["activeModel"], "m2");
    // The dimensions were typed as the text "512" and have to be stored as a number.
    EXPECT_EQ(after["embedding"], json({{"baseUrl", "http://127.0.0.1:9/v1"}, {"model", "nomic-embed"}, {"apiKey", ""}, {"dimensions", 512}}));

    // The main window follows the saved theme.
    ASSERT_TRUE(window.switch_to(main));
    // The event is awaited first and the colour is read from the computed style after it, so it is
    // what the page really shows. A custom property can come back with spaces around it, hence
    // `trim`. The expected value is the background of the Nord theme chosen above.
    EXPECT_EQ(window.run(wait_then("window.__themes.length > 0",
                                   "getComputedStyle(document.documentElement).getPropertyValue('--bg').trim()")),
              "#2e3440");
}

// Notes kept only in plain subfolders, as another editor leaves them: the wizard of a new user and
// Settings both say the layout is kept, and the sync that finishing the set-up runs leaves every
// file as it was.
TEST(WebDriver, AFolderOfNotesInSubfoldersKeepsItsLayoutInTheWizardAndSettings) {
    // Two equal folders are used: `vault` goes through the wizard and gets a stored layout choice,
    // `other` is merely named in Settings. The same judgement is expected for both, once with a
    // stored mode and once without.
    testing::TempDir dir;
    const std::filesystem::path vault = dir / "Folders";
    const std::filesystem::path other = dir / "Other Folders";
    // Full of details that parsing and rewriting would lose: a comment line and a trailing comment
    // in the front matter, and two spaces at the end of a line. Comparing the text whole shows
    // whether the file was rewritten at all.
    const std::string plan = "---\n# planning notes\nstatus: active   # still going\ntitle: Plan\n---\nFirst line  \nsecond line\n";
    const std::string area = "Some text  \n\n- [ ] a task\n";
    for (const auto& folder : {vault, other}) {
        testing::write_file(folder / "Projects" / "Plan.md", plan);
        testing::write_file(folder / "Areas" / "x.md", area);
    }
    WindowDriver window(dir.path(), 15431, {{"HALVO_TEST_DIALOG_ANSWERS", json::array({vault.string()}).dump()}});
    ASSERT_TRUE(window.started());
    // The wizard and Settings must say the same sentence, so both are compared with this one
    // string.
    const std::string kept =
        "Detected: Unknown layout. Existing notes were found. Halvo will preserve the existing folder layout and avoid reorganizing files.";

    EXPECT_EQ(window.run_across_navigation(testing::k_record_faults +
                                           wait_then("location.pathname.endsWith('/setup.html') && document.querySelector('svg.halvo-icon')",
                                                     "'setup'")),
              "setup");
    window.run("const done = arguments[0]; document.getElementById('beta-acknowledge').click();"
               "document.getElementById('welcome-next').click(); document.getElementById('browse-btn').click(); done(null);");
    // Nothing here chooses a mode; "preserve_existing" has to be the selection that the page makes
    // by itself for such a folder.
    EXPECT_EQ(window.run(wait_then("document.getElementById('setup-vault-layout-status').textContent.startsWith('Detected')",
                                   "[document.getElementById('setup-vault-layout-status').textContent,"
                                   " document.getElementById('setup-vault-layout-mode').value]")),
              json::array({kept, "preserve_existing"}));
    window.screenshot("window-setup-folders-kept");

    window.run(
        "const done = arguments[0];"
        "document.getElementById('notes-next-btn').click();"
        "document.getElementById('opt-openai-api').click();"
        "const type = (id, text) => { const el = document.getElementById(id); el.value = text; el.dispatchEvent(new Event('input')); };"
        "type('api-base-url', 'http://127.0.0.1:9/v1'); type('api-key', 'sk-test-key'); type('api-model', 'local-model');"
        "done(null);");
    EXPECT_EQ(window.run(wait_then("document.getElementById('step-3').classList.contains('active')", "'extras'",
                                   "document.getElementById('setup-btn').click();")),
              "extras");
    window.run("const done = arguments[0]; document.getElementById('optional-finish-btn').click(); done(null);");
    // The summary appears when the set-up is over, its sync included, so the files can be compared
    // from here on.
    json summary = window.run(wait_then("!document.getElementById('open-btn').hidden",
                                        "Object.fromEntries([...document.querySelectorAll('.detail-row')].map((r) =>"
                                        " [r.children[0].textContent, r.children[1].textContent]))"));
    EXPECT_EQ(summary["Notes indexed"], "2") << summary.dump();
    EXPECT_EQ(summary["Vault layout"], "Preserve existing") << summary.dump();
    EXPECT_EQ(testing::read_file(vault / "Projects" / "Plan.md"), plan);
    EXPECT_EQ(testing::read_file(vault / "Areas" / "x.md"), area);

    window.run("const done = arguments[0]; document.getElementById('open-btn').click(); done(null);");
    EXPECT_EQ(window.run_across_navigation(wait_then("location.pathname.endsWith('/index.html') && typeof libraryWorkspaceKey === 'string'"
                                                     " && libraryWorkspaceKey && !document.querySelector('i[data-halvo-icon]')",
                                                     "'main'")),
              "main");
    const std::string main = window.current_handle();
    window.run("const done = arguments[0]; window.HalvoBridge.invoke('open_settings', {tab: 'workspace'}).then(() => done(null), () => done(null));");
    const std::string settings = wait_for_new_window(window, {main});
    ASSERT_FALSE(settings.empty());
    ASSERT_TRUE(window.switch_to(settings));
    // The wizard stored the choice for its folder; a folder with none stored is asked about anew.
    EXPECT_EQ(window.run_across_navigation(
                  testing::k_record_faults +
                  wait_then("document.body.dataset.loaded === 'true' && vaultLayoutStatus && vaultLayoutStatus.notesDir === " +
                                json(vault.string()).dump(),
                            "[vaultLayoutStatus.explicitMode, document.getElementById('vault-layout-status-copy').textContent]")),
              json::array({"preserve_existing", kept}));
    // The folder is typed in and the wait asks for a status that names it, or the answer could
    // still be the one for the first folder. Its explicit mode is null, as nothing was stored for
    // it, while the select and the sentence are the same as before.
    EXPECT_EQ(window.run(wait_then("vaultLayoutStatus && vaultLayoutStatus.notesDir === " + json(other.string()).dump(),
                                   "[vaultLayoutStatus.explicitMode, document.getElementById('vault-layout-mode').value,"
                                   " document.getElementById('vault-layout-status-copy').textContent, window.__faults]",
                                   "const input = document.getElementById('notes-dir'); input.value = " + json(other.string()).dump() + ";"
                                   " input.dispatchEvent(new Event('input'));")),
              json::array({nullptr, "preserve_existing", kept, json::array()}));
    window.screenshot("window-settings-folders-kept");
    window.run("const done = arguments[0]; document.getElementById('cancel-btn').click(); done(null);");
    ASSERT_TRUE(wait_for_window_count(window, 1));
    // Naming the folder in Settings and cancelling must leave its notes alone too.
    EXPECT_EQ(testing::read_file(other / "Projects" / "Plan.md"), plan);
}

// A chat message sent from the page reaches a fake provider through the real sidecar, and the
// run's lines come back to a listener of the same page as `sidecar_message` events.
TEST(WebDriver, SendMessageStreamsTheRunToThePageListener) {
    testing::TempDir dir;
    // Declared before the window so that it outlives it, and started before the configuration is
    // written, which needs its address.
    testing::LocalServer provider;
    provider.server().Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
        // Builds one server-sent event: "data: ", the JSON, and the blank line that ends it.
        // `finish` is null while text is still coming.
        auto piece = [](const json& delta, const json& finish) {
            json chunk = {{"id", "c"}, {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
            return "data: " + chunk.dump() + "\n\n";
        };
        // The answer comes in two pieces, then an empty piece with the reason "stop", then the end
        // mark of the stream. Splitting the sentence shows that the pieces are joined again in
        // order.
        res.set_content(piece({{"content", "Hello "}}, nullptr) + piece({{"content", "from the provider"}}, nullptr) +
                            piece(json::object(), "stop") + "data: [DONE]\n\n",
                        "text/event-stream");
    });
    json config = {{"notesDir", (dir / "vault").string()},
                   {"dbPath", ".halvo/index.db"},
                   {"providers", json::array({{{"kind", "openai-api"}, {"apiKey", "sk-test"}, {"baseUrl", provider.base_url() + "/v1"},
                                                {"model", "m"}, {"enabled", true}}})}};
    testing::write_file(dir / "data" / "app.halvo.desktop" / ".halvo.json", config.dump());
    testing::write_file(dir / "vault" / "inbox.md", "# Inbox\n");
    WindowDriver window(dir.path(), 7919);
    ASSERT_TRUE(window.started());

    // The sidecar starts beside the window; until it is ready a message is refused and sent again.
    json run = window.run_across_navigation(
        "const done = arguments[0];"
        "const B = window.HalvoBridge; const lines = []; let run = null;"
        "const finish = () => { const own = lines.filter((l) => l.runId === run);"
        "  if (own.some((l) => l.type === 'done')) done({types: own.map((l) => l.type),"
        "    text: own.filter((l) => l.type === 'agent_message').map((l) => l.data.text).join('')}); };"
        "B.listen('sidecar_message', (e) => { lines.push(JSON.parse(e.payload)); if (run) finish(); });"
        "const send = () => B.invoke('send_message', {prompt: 'Hello', provider: 'openai-api'}).then("
        "  (r) => { run = r.runId; finish(); },"
        "  (e) => String(e).includes('sidecar not started') ? setTimeout(send, 50) : done('error ' + e));"
        "send();");
    // The listener is registered before the message is sent, since lines can arrive before the
    // page knows its run id. They are kept, and `finish` filters them by that id; it is called
    // both when the id arrives and on each later line, so either order ends the wait. An error
    // answers with a string, hence the test for an object before its fields are read.
    ASSERT_TRUE(run.is_object()) << run.dump();
    // "Hello " and "from the provider" joined without a separator; the space belongs to the first
    // piece.
    EXPECT_EQ(run["text"], "Hello from the provider") << run.dump();
    EXPECT_EQ(run["types"].back(), "done") << run.dump();
}

}  // namespace
}  // namespace halvo
