#include "html/html_tree.h"

#include <cstddef>
#include <cstdlib>
#include <vector>

namespace halvo {

// gumbo_destroy_output frees a node's children by calling itself once per level, so a page of a
// few hundred thousand nested tags overflows the stack. Every block gumbo takes through here
// carries a link in front of it instead, and the tree is freed by going down that list.
class HtmlTree::Blocks {
public:
    Blocks() = default;
    Blocks(const Blocks&) = delete;
    Blocks& operator=(const Blocks&) = delete;
    ~Blocks() {
        while (m_first) {
            Link* next = m_first->next;
            std::free(m_first);
            m_first = next;
        }
    }

    static void* allocate(void* self, size_t size) {
        auto* blocks = static_cast<Blocks*>(self);
        auto* link = static_cast<Link*>(std::malloc(sizeof(Link) + size));
        if (!link) return nullptr;
        link->previous = nullptr;
        link->next = blocks->m_first;
        if (blocks->m_first) blocks->m_first->previous = link;
        blocks->m_first = link;
        return link + 1;
    }

    static void deallocate(void* self, void* block) {
        if (!block) return;
        auto* blocks = static_cast<Blocks*>(self);
        Link* link = static_cast<Link*>(block) - 1;
        if (link->previous) link->previous->next = link->next;
        else blocks->m_first = link->next;
        if (link->next) link->next->previous = link->previous;
        std::free(link);
    }

private:
    // Aligned like malloc's own blocks, so what follows the link is aligned for anything.
    struct alignas(std::max_align_t) Link {
        Link* previous;
        Link* next;
    };
    Link* m_first = nullptr;
};

HtmlTree::HtmlTree(std::string_view html) : m_blocks(std::make_unique<Blocks>()) {
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &Blocks::allocate;
    options.deallocator = &Blocks::deallocate;
    options.userdata = m_blocks.get();
    // Nothing reads the parse errors, and each one kept for an element left open holds a copy of
    // all the open elements: a page of many unclosed tags would take memory by their square.
    options.max_errors = 0;
    m_output = gumbo_parse_with_options(&options, html.data(), html.size());
}

// The blocks go with m_blocks; gumbo_destroy_output is never called.
HtmlTree::~HtmlTree() = default;

namespace {

const GumboVector* children_of(const GumboNode* node) {
    if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) return &node->v.element.children;
    if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
    return nullptr;
}

}  // namespace

void walk_html(const GumboNode* from, const std::function<HtmlWalk(const GumboNode*)>& visit) {
    // The nodes whose children are being visited, each with the index of its next child.
    struct Level {
        const GumboVector* children;
        unsigned next;
    };
    std::vector<Level> levels;
    const GumboNode* node = from;
    while (true) {
        const HtmlWalk answer = visit(node);
        if (answer == HtmlWalk::Stop) return;
        if (answer == HtmlWalk::Into) {
            const GumboVector* children = children_of(node);
            if (children && children->length > 0) levels.push_back({children, 0});
        }
        while (!levels.empty() && levels.back().next == levels.back().children->length) levels.pop_back();
        if (levels.empty()) return;
        Level& level = levels.back();
        node = static_cast<const GumboNode*>(level.children->data[level.next++]);
    }
}

}  // namespace halvo
