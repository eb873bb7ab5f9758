// An HTML5 document parsed into a tree, and the walk over its nodes in document order.
//
// Pages and e-book chapters come from outside and may nest elements as deep as they like, so
// nothing here takes stack space per level: neither the walk nor the freeing of the tree.
//
// Thread safety: an HtmlTree belongs to one thread at a time; walk_html is reentrant.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <gumbo.h>

namespace halvo {

class HtmlTree {
public:
    // Parses by HTML5 rules; any bytes give a tree. The nodes point into `html` (for instance
    // an unknown element's original tag), so the text must outlive the tree.
    explicit HtmlTree(std::string_view html);
    ~HtmlTree();
    HtmlTree(const HtmlTree&) = delete;
    HtmlTree& operator=(const HtmlTree&) = delete;

    // The document node, and its html element; never null, valid while the tree lives.
    const GumboNode* document() const { return m_output->document; }
    const GumboNode* root() const { return m_output->root; }

private:
    class Blocks;
    std::unique_ptr<Blocks> m_blocks;  // owns every byte of the tree
    GumboOutput* m_output = nullptr;
};

// What the walk does after visiting a node: go into its children, leave them out, or end.
enum class HtmlWalk { Into, Past, Stop };

// Calls `visit` for `from` and for the nodes below it in document order: a node before its
// children, children in their order. Documents, elements and templates have children; text,
// white space, CDATA and comments have none.
void walk_html(const GumboNode* from, const std::function<HtmlWalk(const GumboNode*)>& visit);

}  // namespace halvo
