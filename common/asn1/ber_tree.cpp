// The BER tree: parsing a whole element into nodes, writing nodes back, building trees bottom-up.
#include <cstdlib>
#include <cstring>

#include "common/asn1/qe_ber.h"
#include "common/runtime/qe_result.h"

namespace {

// Builds, measures, writes, compares and frees trees of BER nodes. Parsing descends recursively,
// copies primitive values into leaves and links children in input order through sibling and parent
// pointers. Each constructed node stores the total encoded size of its children as its length, and
// writing relies on that sum, so trees built by hand must be assembled from the bottom up. Header
// widths are stored too, which lets padded length fields survive parsing and writing. A node owns
// its value and its children, and freeing the root releases them.
void FreeOneNode(BlkBerNodeTag *node) {
  std::free(node->value);
  std::free(node);
}

// Parses exactly one element that spans all of data[0..len) into a node at the given depth.
u32 ParseElement(const u8 *data, u32 len, u32 depth, BlkBerNodeTag **out) {
  BlkBerElementTag element;
  u32 rc = QeBerParse(data, len, &element);
  if (rc != QE_OK) return rc;
  // Bytes left over after the element are an error. The sum is taken in 64 bits so that it cannot
  // wrap.
  if (element.headerLength + static_cast<u64>(element.length) != len) return QE_ERR_INVALID_DATA;
  if (!element.constructed) {
    return QeBerTreeNew(element.tag, element.headerLength, element.length, data + element.headerLength, out);
  }
  // Limits the recursion. Only constructed elements are tested, so a primitive one may sit one
  // level below the deepest permitted container.
  if (depth > kBerMaxDepth) return QE_ERR_INVALID_DATA;
  BlkBerNodeTag *node = nullptr;
  rc = QeBerTreeNew(element.tag, element.headerLength, 0, nullptr, &node);
  if (rc != QE_OK) return rc;
  // The node was created with length 0 because it has no value of its own; the real content length
  // is set afterwards, while the header width from the input is kept.
  node->length = element.length;
  BlkBerNodeTag *last = nullptr;
  u32 pos = element.headerLength;
  while (pos < len) {
    BlkBerElementTag next;
    // This first look only finds where the child ends, because ParseElement expects a span that
    // matches its element exactly.
    rc = QeBerParse(data + pos, len - pos, &next);
    BlkBerNodeTag *child = nullptr;
    if (rc == QE_OK) rc = ParseElement(data + pos, next.headerLength + next.length, depth + 1, &child);
    if (rc != QE_OK) {
      // Children linked so far are released together with the node. The one that failed was not
      // linked and left child null.
      QeBerTreeFree(node);
      return rc;
    }
    // Must be set for each child, since QeBerTreeFree climbs back through this pointer.
    child->parent = node;
    if (last == nullptr) {
      node->child = child;
    } else {
      last->next = child;
    }
    last = child;
    pos += next.headerLength + next.length;
  }
  *out = node;
  return QE_OK;
}

u32 WriteNode(const BlkBerNodeTag *node, u8 *out, u64 size) {
  u32 t = QeBerEncodeTag(node->tag, out);
  // The header must be wider than the tag, or the subtraction would wrap. QeBerTreeFlat checks
  // this for the root and the loop below for each child before descending.
  u32 lf = QeBerEncodeLen(node->length, node->headerLength - t, out + t);
  u8 *p = out + t + lf;
  if (node->child == nullptr) {
    if (node->length != 0) {
      // A constructed node without children and a length would leave its content unwritten.
      if (node->value == nullptr) return QE_ERR_INVALID_DATA;
      std::memcpy(p, node->value, node->length);
    }
    return QE_OK;
  }
  // The stored length is what the header announces; children that do not add up to it would make the
  // output lie about its own structure.
  u64 sum = 0;
  for (const BlkBerNodeTag *c = node->child; c != nullptr; c = c->next) {
    if (c->headerLength <= asn1::TagOctets(c->tag)) return QE_ERR_INVALID_DATA;
    sum += asn1::NodeEncodedSize(c);
  }
  // Checked before any child is written, so a wrong sum cannot push the children past the space
  // measured for this node.
  if (sum != node->length) return QE_ERR_INVALID_DATA;
  for (const BlkBerNodeTag *c = node->child; c != nullptr; c = c->next) {
    u64 childSize = asn1::NodeEncodedSize(c);
    u32 rc = WriteNode(c, p, childSize);
    if (rc != QE_OK) return rc;
    p += childSize;
  }
  (void)size;
  return QE_OK;
}

}  // namespace

namespace asn1 {

// Uses the stored header width if it exceeds the tag and the minimal one otherwise. A one-octet
// tag, header width 3 and length 200 give 1 + 2 + 200 = 203.
u64 NodeEncodedSize(const BlkBerNodeTag *node) {
  u32 t = TagOctets(node->tag);
  u32 width = node->headerLength > t ? node->headerLength - t : 0;
  return t + static_cast<u64>(QeBerEncodeLen(node->length, width, nullptr)) + node->length;
}

// Counts from 0 and returns null when the index is past the last child.
BlkBerNodeTag *ChildAt(const BlkBerNodeTag *node, u32 index) {
  if (node == nullptr) return nullptr;
  BlkBerNodeTag *c = node->child;
  while (c != nullptr && index > 0) {
    c = c->next;
    --index;
  }
  return c;
}

u32 CopyValue(const u8 *src, u32 len, u8 **copy) {
  *copy = nullptr;
  // An empty value is represented by a null pointer. This also avoids malloc(0), whose permitted
  // null result would look like an allocation failure.
  if (len == 0) return QE_OK;
  *copy = static_cast<u8 *>(std::malloc(len));
  if (*copy == nullptr) return QE_ERR_NO_MEMORY;
  std::memcpy(*copy, src, len);
  return QE_OK;
}

u32 ChildCount(const BlkBerNodeTag *node) {
  u32 n = 0;
  for (const BlkBerNodeTag *c = node == nullptr ? nullptr : node->child; c != nullptr; c = c->next) ++n;
  return n;
}

}  // namespace asn1

// Creates a detached node with its own copy of the value. The given header width is a minimum: it
// is raised to what the length needs, so 0 asks for the shortest header.
QE_API u32 QeBerTreeNew(u16 tag, u8 headerLen, u32 len, const u8 *value, BlkBerNodeTag **node) {
  if (node == nullptr || (len > 0 && value == nullptr)) return QE_ERR_INVALID_PARAM;
  auto *n = static_cast<BlkBerNodeTag *>(std::calloc(1, sizeof(BlkBerNodeTag)));
  if (n == nullptr) return QE_ERR_NO_MEMORY;
  if (asn1::CopyValue(value, len, &n->value) != QE_OK) {
    std::free(n);
    return QE_ERR_NO_MEMORY;
  }
  u32 t = asn1::TagOctets(tag);
  u32 width = asn1::MinimalHeaderWidth(tag, len);
  if (headerLen > width) width = headerLen;
  if (width > t + 16) width = t + 16;  // a length field is never wider than 16 octets
  n->tag = tag;
  n->length = len;
  n->headerLength = static_cast<u8>(width);
  n->constructed = asn1::TagConstructed(tag) ? 1 : 0;
  *node = n;
  return QE_OK;
}

QE_API u32 QeBerTreeDeflat(const u8 *data, u32 len, BlkBerNodeTag **root) {
  if (data == nullptr || root == nullptr) return QE_ERR_INVALID_PARAM;
  BlkBerNodeTag *node = nullptr;
  u32 rc = ParseElement(data, len, 1, &node);
  // On failure *root keeps its old value, and the partial tree has already been freed.
  if (rc == QE_OK) *root = node;
  return rc;
}

// Frees without recursion, following the parent links back up, so deep trees cannot exhaust the stack.
QE_API void QeBerTreeFree(BlkBerNodeTag *node) {
  if (node == nullptr) return;
  BlkBerNodeTag *cur = node->child;
  while (cur != nullptr && cur != node) {
    if (cur->child != nullptr) {
      cur = cur->child;
      continue;
    }
    // Both links are read before the node that holds them is freed.
    BlkBerNodeTag *next = cur->next;
    BlkBerNodeTag *up = cur->parent;
    FreeOneNode(cur);
    if (next != nullptr) {
      cur = next;
    } else {
      // Clearing the link makes the parent look like a leaf, so the next round frees it instead of
      // descending into children that are already gone.
      if (up != nullptr) up->child = nullptr;
      cur = up;
    }
  }
  FreeOneNode(node);
}

QE_API u32 QeBerTreeFlat(const BlkBerNodeTag *node, u8 *out, u32 *outLen) {
  if (node == nullptr || outLen == nullptr) return QE_ERR_INVALID_PARAM;
  if (node->headerLength <= asn1::TagOctets(node->tag)) return QE_ERR_INVALID_DATA;
  u64 size = asn1::NodeEncodedSize(node);
  if (size > 0xFFFFFFFFu) return QE_ERR_INVALID_DATA;
  if (out == nullptr) {
    *outLen = static_cast<u32>(size);
    return QE_OK;
  }
  // The needed size is not reported here; a caller gets it by asking with a null output first.
  if (*outLen < size) return QE_ERR_BUFFER_TOO_SMALL;
  u32 rc = WriteNode(node, out, size);
  if (rc == QE_OK) *outLen = static_cast<u32>(size);
  return rc;
}

// The array receives borrowed pointers that still belong to the tree. *count is the capacity on
// entry and the full number of children on return, even when only the first ones fitted.
QE_API u32 QeBerTreeGetChildren(const BlkBerNodeTag *node, BlkBerNodeTag **array, u32 *count) {
  if (node == nullptr || count == nullptr) return QE_ERR_INVALID_PARAM;
  u32 room = *count;
  u32 n = 0;
  for (BlkBerNodeTag *c = node->child; c != nullptr; c = c->next, ++n) {
    if (array != nullptr && n < room) array[n] = c;
  }
  *count = n;
  if (array != nullptr && n > room) return QE_ERR_BUFFER_TOO_SMALL;
  return QE_OK;
}

// Allocates the array to fit, and its release falls to the caller while the nodes stay with the
// tree. A node without children gives success with a null array.
QE_API u32 QeBerTreeGetChildrenEx(const BlkBerNodeTag *node, BlkBerNodeTag ***array, u32 *count) {
  if (node == nullptr || array == nullptr || count == nullptr) return QE_ERR_INVALID_PARAM;
  *array = nullptr;
  *count = 0;
  u32 n = asn1::ChildCount(node);
  if (n == 0) return QE_OK;
  auto *list = static_cast<BlkBerNodeTag **>(std::calloc(n, sizeof(BlkBerNodeTag *)));
  if (list == nullptr) return QE_ERR_NO_MEMORY;
  u32 i = 0;
  for (BlkBerNodeTag *c = node->child; c != nullptr; c = c->next) list[i++] = c;
  *array = list;
  *count = n;
  return QE_OK;
}

// Returns 1 for equal and 0 for different. Header widths are not compared, so a padded length
// field equals a minimal one, but the order of children matters.
QE_API u32 QeBerTreeCompare(const BlkBerNodeTag *a, const BlkBerNodeTag *b) {
  if (a == nullptr || b == nullptr) return a == b ? 1 : 0;
  if (a->tag != b->tag || a->length != b->length) return 0;
  if (!a->constructed) {
    if (a->length == 0) return 1;
    if (a->value == nullptr || b->value == nullptr) return a->value == b->value ? 1 : 0;
    return std::memcmp(a->value, b->value, a->length) == 0 ? 1 : 0;
  }
  if (a->child == nullptr || b->child == nullptr) return a->child == b->child ? 1 : 0;
  const BlkBerNodeTag *x = a->child;
  const BlkBerNodeTag *y = b->child;
  for (; x != nullptr && y != nullptr; x = x->next, y = y->next) {
    if (QeBerTreeCompare(x, y) == 0) return 0;
  }
  return x == nullptr && y == nullptr ? 1 : 0;
}

QE_API u32 QeBerTreeGetHeadLen(const BlkBerNodeTag *node) {
  if (node == nullptr) return 0;
  // Gives the shortest header for the current tag and length, which can be less than the stored
  // width of a parsed node.
  return asn1::MinimalHeaderWidth(node->tag, node->length);
}

QE_API u32 QeBerTreeAddChild(BlkBerNodeTag *parent, BlkBerNodeTag *child) {
  if (parent == nullptr || !parent->constructed || child == nullptr || child == parent) return QE_ERR_INVALID_PARAM;
  // A node already owned by a parent would end up freed twice.
  if (child->parent != nullptr) return QE_ERR_INVALID_PARAM;
  u64 length = parent->length + asn1::NodeEncodedSize(child);
  if (length > 0xFFFFFFFFu) return QE_ERR_INVALID_PARAM;
  if (parent->child == nullptr) {
    parent->child = child;
  } else {
    BlkBerNodeTag *last = parent->child;
    while (last->next != nullptr) last = last->next;
    last->next = child;
  }
  child->parent = parent;
  // Only the direct parent grows; nodes further up keep their old length. A subtree must therefore
  // be complete before it is attached, or QeBerTreeFlat will refuse the sum.
  parent->length = static_cast<u32>(length);
  // The length field may need another octet: growing from 127 to 128 content octets widens a
  // one-octet-tag header from 2 to 3. Padding kept from parsing is dropped here.
  parent->headerLength = static_cast<u8>(asn1::MinimalHeaderWidth(parent->tag, parent->length));
  return QE_OK;
}

QE_API u32 QeBerTreeMerge(u16 tag, BlkBerNodeTag *first, BlkBerNodeTag *second, BlkBerNodeTag **node) {
  if (node == nullptr || first == nullptr || second == nullptr || first == second) return QE_ERR_INVALID_PARAM;
  // Both nodes must be detached, because each can have only one owner. They pass to the new node
  // on success and stay with the caller on failure.
  if (first->parent != nullptr || second->parent != nullptr) return QE_ERR_INVALID_PARAM;
  if (!asn1::TagConstructed(tag)) return QE_ERR_INVALID_PARAM;
  u64 length = asn1::NodeEncodedSize(first) + asn1::NodeEncodedSize(second);
  if (length > 0xFFFFFFFFu) return QE_ERR_INVALID_PARAM;
  BlkBerNodeTag *merged = nullptr;
  u32 rc = QeBerTreeNew(tag, 0, 0, nullptr, &merged);
  if (rc != QE_OK) return rc;
  merged->child = first;
  first->next = second;
  first->parent = merged;
  second->parent = merged;
  merged->length = static_cast<u32>(length);
  merged->headerLength = static_cast<u8>(asn1::MinimalHeaderWidth(tag, merged->length));
  *node = merged;
  return QE_OK;
}
