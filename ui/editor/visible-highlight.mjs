// Syntax colouring of a stretch of a long note. The highlighter steps through a node's children
// from the first one, and a long note's document has thousands of blocks at its top: each key
// walked every block before the view. Here the walk starts at the blocks the stretch reaches; the
// spans and classes are the ones a walk of the whole tree gives, since the highlighter passes over
// the children outside the stretch without colouring anything.
import { NodeProp, Tree } from '@lezer/common';
import { highlightTree } from '@lezer/highlight';

// Below this many children a walk from the first one costs less than a copy.
const FEW_CHILDREN = 32;

// The index of the first child that ends after `pos` (children are in order and do not overlap).
function firstEndingAfter(tree, pos) {
  let low = 0;
  let high = tree.children.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (tree.positions[middle] + tree.children[middle].length <= pos) low = middle + 1;
    else high = middle;
  }
  return low;
}

// Trees the highlighter steps through without a look at their own props: anonymous and plain.
const transparent = (node) => node instanceof Tree && node.type.isAnonymous && node.propValues.length === 0;

// `tree` with only the children that reach into [from, to) (positions relative to the tree),
// likewise inside anonymous children at the two ends. A tree with a language mounted over it is
// kept whole: the highlighter walks those children in another way.
export function treeAround(tree, from, to) {
  if (tree.prop(NodeProp.mounted)) return tree;
  const first = firstEndingAfter(tree, from);
  let end = first;
  while (end < tree.children.length && tree.positions[end] < to) end++;
  if (tree.children.length < FEW_CHILDREN && end - first === tree.children.length) return tree;
  const children = tree.children.slice(first, end);
  const positions = tree.positions.slice(first, end);
  for (const index of new Set([0, children.length - 1])) {
    if (index < 0 || !transparent(children[index])) continue;
    children[index] = treeAround(children[index], from - positions[index], to - positions[index]);
  }
  return new Tree(tree.type, children, positions, tree.length, tree.propValues);
}

// Calls `putStyle(from, to, classes)` for the styled spans of [from, to), in order, as
// highlightTree on the whole tree does.
export function highlightStretch(tree, highlighters, from, to, putStyle) {
  highlightTree(treeAround(tree, from, to), highlighters, putStyle, from, to);
}
