// The one front-matter editor: every write that changes some keys of an existing note's front
// matter goes through it, so the user's other bytes stay as they were.
//
// Keys the edit does not set keep their bytes, order and comments; a key it sets has its value
// replaced where it stands (left byte for byte when its value is already the one set), its key's
// spelling and the comment after the value kept. A list keeps the items it still holds as written,
// with the comments and blank lines between them (front_matter_flow.h); new items go after the item
// that stays before them. A new key is added at the end of the block, written as compose_note_text
// writes it. A block that is one flow mapping ("{title: T, tags: [a]}") is edited inside it: a new
// key goes last in the mapping. A block whose YAML is not a mapping is kept byte for byte and the
// edits are left out. A note without a block gets one holding the edits.
// Every edited block is read back: when the value's own bytes cannot take the edit, its whole entry
// is written anew (block style, the comment after the key kept; not when its value of several
// lines may hold a comment, which would be lost); when that does not read back as the
// edited map either (a value an alias names), the block is written afresh from that map, in the
// file's line ending (line_ending_of), only when every value it then holds is new or changed.
// Otherwise it is kept byte for byte and the edits left out: written afresh, a value not edited (or
// set to what it was) would lose its spelling ("01234" reads as 1234, "1.10" as 1.1), and the
// block its comments and key order. So is a block that holds a comment (a block left with no key
// but its comments, for one), and a block holding a "\r" within a line (below), since
// written afresh that "\r" would become an escape. A byte-order mark at the start stays there. Lines
// added to a block take the ending of its opening line. "\n" and "\r\n" end a line, and a lone
// "\r" does so only in a file without "\n" (lone_cr_in_front_matter_of): the lines are those the
// block is read in.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvo {

struct FrontMatterEdit {
    std::string key;
    std::optional<nlohmann::json> value;  // none removes the key
};

// The note text `original` with its front matter edited and its body replaced by `body`
// (separated from the block by one empty line, as compose_note_text does).
std::string edit_note_text(std::string_view original, const std::vector<FrontMatterEdit>& edits,
                           std::string_view body);

// Why edit_note_text leaves `edits` out, none when it makes them: "cannot be read ({reason})";
// "holds a carriage return within a line and cannot take this change in its own lines"; "cannot
// take this change in its own lines, and written afresh it would change values not edited"; "cannot
// take this change in its own lines, and written afresh it would lose its comments".
// Callers refuse such an edit of what a page shows, so it is never dropped unseen.
std::optional<std::string> front_matter_edits_left_out(std::string_view original,
                                                       const std::vector<FrontMatterEdit>& edits);

// The map a readable block holds after the edits (what edit_note_text's block reads back as).
nlohmann::json apply_front_matter_edits(nlohmann::json map, const std::vector<FrontMatterEdit>& edits);

}  // namespace halvo
