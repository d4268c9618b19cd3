// The editable TLV tree: parsing, writing, moving, deleting, with lengths recomputed after each change.
#include <cstdlib>
#include <cstring>

#include "common/asn1/qe_ber.h"
#include "common/asn1/qe_tlv.h"
#include "common/runtime/qe_result.h"

namespace {

// Widest tag and length field the writer accepts.
constexpr u32 kMaxTagBytes = 4;
constexpr u32 kMaxLengthBytes = 8;


// Header width as the codec writes it now; 0 when the codec's answer is unusable.
u32 FreshHeaderLength(const BlkTlvCodecTag *codec, u32 tag, u32 length) {
  // A null output asks for the width alone, so the encoders of a custom codec must accept a null
  // pointer too.
  u32 t = codec->encodeTag(tag, nullptr);
  u32 l = codec->encodeLength(length, nullptr);
  if (t == 0 || t > kMaxTagBytes || l == 0 || l > kMaxLengthBytes) return 0;
  return t + l;
}

// Sums in 64 bits because several 32-bit lengths can exceed 32 bits together; callers compare the
// total with 0xFFFFFFFF before narrowing it.
u64 ChainSize(const BlkTlvNodeTag *node) {
  u64 total = 0;
  for (; node != nullptr; node = node->next) total += node->headerLength + static_cast<u64>(node->length);
  return total;
}

// Frees a node, every sibling after it and all their subtrees, without recursion: each child chain is
// spliced into the walk in front of the node's successors.
void FreeChain(BlkTlvNodeTag *node) {
  while (node != nullptr) {
    if (node->child != nullptr) {
      BlkTlvNodeTag *last = node->child;
      while (last->next != nullptr) last = last->next;
      // With node A, its children x and y, and A's successor B: y is linked to B and A to x, so
      // the walk goes on through x, y and B once A is freed.
      last->next = node->next;
      node->next = node->child;
      node->child = nullptr;
    }
    // Must be read after the splice, or the children would be missed, and before the free, which
    // ends the node's life.
    BlkTlvNodeTag *next = node->next;
    std::free(node->value);
    std::free(node);
    node = next;
  }
}

// Compares addresses and looks forward only; nodes in front of start are not seen.
bool InChain(const BlkTlvNodeTag *start, const BlkTlvNodeTag *target) {
  for (; start != nullptr; start = start->next) {
    if (start == target) return true;
  }
  return false;
}

// Recomputes one node from its children (or, for an empty leaf, resets it).
u32 ResizeOne(const BlkTlvCodecTag *codec, BlkTlvNodeTag *node) {
  if (node->child != nullptr) {
    u64 total = ChainSize(node->child);
    if (total > 0xFFFFFFFFu) return QE_ERR_INVALID_DATA;
    node->length = static_cast<u32>(total);
  } else if (node->value == nullptr) {
    node->length = 0;
  }
  // A new length can change the header's own width: with the standard codec, growing from 127 to
  // 128 adds a length octet. Lengths above this node therefore depend on both fields.
  u32 header = FreshHeaderLength(codec, node->tag, node->length);
  if (header == 0) return QE_ERR_INVALID_DATA;
  node->headerLength = static_cast<u8>(header);
  return QE_OK;
}

// Works from the bottom up, because each parent's total is built from the headerLength and length
// of its children. An error stops the climb, and nodes already passed keep their new sizes.
u32 ResizeUp(const BlkTlvCodecTag *codec, BlkTlvNodeTag *node) {
  for (; node != nullptr; node = node->parent) {
    u32 rc = ResizeOne(codec, node);
    if (rc != QE_OK) return rc;
  }
  return QE_OK;
}

// Writes *node only on success. The new node has no parent, sibling or child; linking it is left
// to the caller.
u32 NewNode(const BlkTlvCodecTag *codec, u32 tag, u32 len, const u8 *value, BlkTlvNodeTag **node) {
  u32 header = FreshHeaderLength(codec, tag, len);
  if (header == 0) return QE_ERR_INVALID_DATA;
  auto *n = static_cast<BlkTlvNodeTag *>(std::calloc(1, sizeof(BlkTlvNodeTag)));
  if (n == nullptr) return QE_ERR_NO_MEMORY;
  if (asn1::CopyValue(value, len, &n->value) != QE_OK) {
    std::free(n);
    return QE_ERR_NO_MEMORY;
  }
  n->tag = tag;
  n->length = len;
  // At most 4 + 8 = 12, so the narrowing to u8 loses nothing.
  n->headerLength = static_cast<u8>(header);
  *node = n;
  return QE_OK;
}

// Reads one element header and checks that its value fits in the bytes given.
u32 ReadHeader(const BlkTlvCodecTag *codec, const u8 *data, u32 len, u32 *tag, u32 *valueLen, EnBool *constructed,
               u32 *headerLen) {
  *constructed = QE_FALSE;
  u32 header = codec->getTagAndLen(data, len, tag, valueLen, constructed);
  // The order matters: header > len is tested first, so that len - header cannot wrap in the last
  // test.
  if (header == 0 || header > len || *valueLen > len - header) return QE_ERR_INVALID_DATA;
  *headerLen = header;
  return QE_OK;
}

// Parses data[0..len) as a chain of elements under parent. Headers are recomputed by the codec, so input
// with non-minimal lengths is written back in the codec's own form with consistent lengths.
u32 ParseChain(const BlkTlvCodecTag *codec, const u8 *data, u32 len, BlkTlvNodeTag *parent, u32 depth,
               BlkTlvNodeTag **first) {
  // Bounds the recursion, so deeply nested input cannot exhaust the stack. The top level counts as
  // depth 1.
  if (depth > kTlvMaxDepth) return QE_ERR_INVALID_DATA;
  BlkTlvNodeTag *head = nullptr;
  BlkTlvNodeTag *last = nullptr;
  u32 pos = 0;
  while (pos < len) {
    u32 tag = 0, valueLen = 0, header = 0;
    EnBool constructed;
    u32 rc = ReadHeader(codec, data + pos, len - pos, &tag, &valueLen, &constructed, &header);
    BlkTlvNodeTag *node = nullptr;
    // A constructed element with an empty value stays a plain leaf. A nested one starts with
    // length 0 and no value of its own; its length comes from its children in ResizeOne.
    bool nested = constructed != QE_FALSE && valueLen > 0;
    if (rc == QE_OK) rc = NewNode(codec, tag, nested ? 0 : valueLen, data + pos + header, &node);
    if (rc == QE_OK) {
      // The node joins the chain before its children are parsed, so that a failure further down
      // still finds it through head.
      node->parent = parent;
      if (last == nullptr) {
        head = node;
      } else {
        last->next = node;
      }
      last = node;
      if (nested) {
        rc = ParseChain(codec, data + pos + header, valueLen, node, depth + 1, &node->child);
        if (rc == QE_OK) rc = ResizeOne(codec, node);
      }
    }
    if (rc != QE_OK) {
      // A failed inner call has already freed its own chain and left node->child null, so each
      // node is freed just once.
      FreeChain(head);
      return rc;
    }
    // Advances by the header width found in the input, not by node->headerLength. For 30 81 03 the
    // input header takes 3 bytes, whereas the standard codec would write 2. ReadHeader has bounded
    // the sum by the bytes left.
    pos += header + valueLen;
  }
  *first = head;
  return QE_OK;
}

// Writes a chain into exactly room bytes. Every header must come out as wide as the node says and every
// child chain as long as its parent's length, so nothing is left unwritten or written past the end.
u32 WriteChain(const BlkTlvCodecTag *codec, const BlkTlvNodeTag *node, u8 *out, u64 room) {
  for (; node != nullptr; node = node->next) {
    u8 tagBytes[16];
    u8 lengthBytes[256];
    u32 t = codec->encodeTag(node->tag, tagBytes);
    if (t > kMaxTagBytes) return QE_ERR_BUFFER_TOO_SMALL;
    u32 l = codec->encodeLength(node->length, lengthBytes);
    if (l > kMaxLengthBytes) return QE_ERR_BUFFER_TOO_SMALL;
    u64 size = static_cast<u64>(t) + l + node->length;
    // The stored header width must match what the codec produces now, or the sizes added up by the
    // parents would be wrong. The size is checked against room before a byte is copied.
    if (t + l != node->headerLength || size > room) return QE_ERR_INVALID_DATA;
    std::memcpy(out, tagBytes, t);
    std::memcpy(out + t, lengthBytes, l);
    u8 *p = out + t + l;
    if (node->child != nullptr) {
      // With this equality the recursive call fills the parent's value area exactly; a shorter
      // chain would leave a gap and a longer one would overrun it.
      if (ChainSize(node->child) != node->length) return QE_ERR_INVALID_DATA;
      u32 rc = WriteChain(codec, node->child, p, node->length);
      if (rc != QE_OK) return rc;
    } else if (node->length != 0) {
      if (node->value == nullptr) return QE_ERR_INVALID_DATA;
      std::memcpy(p, node->value, node->length);
    }
    out += size;
    room -= size;
  }
  return QE_OK;
}

// Cuts node (and the siblings behind it) out of its parent's child chain.
u32 Unlink(const BlkTlvCodecTag *codec, BlkTlvNodeTag *node) {
  BlkTlvNodeTag *parent = node->parent;
  if (parent == nullptr) return QE_OK;
  // Guarantees that the predecessor search below meets node before it runs off the end of the
  // chain.
  if (!InChain(parent->child, node)) return QE_ERR_INVALID_DATA;
  if (parent->child == node) {
    parent->child = nullptr;
  } else {
    BlkTlvNodeTag *prev = parent->child;
    while (prev->next != node) prev = prev->next;
    prev->next = nullptr;
  }
  // The old ancestors shrink here. The parent pointers of the cut chain are left alone, and Attach
  // rewrites them.
  return ResizeUp(codec, parent);
}

// Whether moving the chain that starts at moving under target (or beside it) would make a cycle.
bool WouldLoop(const BlkTlvNodeTag *moving, const BlkTlvNodeTag *target) {
  for (const BlkTlvNodeTag *a = target; a != nullptr; a = a->parent) {
    if (InChain(moving, a)) return true;
  }
  return false;
}

u32 Attach(const BlkTlvCodecTag *codec, BlkTlvNodeTag *parent, BlkTlvNodeTag **chainLink, BlkTlvNodeTag *moving) {
  // Unlinking comes before the search for the chain's end, because both may concern the same
  // chain. Moving B of A, B under the same parent first leaves A alone, and B is then appended to
  // A. Searching first would end at B's own next pointer and link B to itself.
  u32 rc = Unlink(codec, moving);
  if (rc != QE_OK) return rc;
  while (*chainLink != nullptr) chainLink = &(*chainLink)->next;
  *chainLink = moving;
  // The whole moved chain gets the new parent, which is null when it joins a top-level chain.
  for (BlkTlvNodeTag *n = moving; n != nullptr; n = n->next) n->parent = parent;
  return parent == nullptr ? QE_OK : ResizeUp(codec, parent);
}

}  // namespace

QE_API u32 QeTlvNewOneNode(const BlkTlvCodecTag *codec, const u8 *data, u32 len, BlkTlvNodeTag **node) {
  if (!tlv::CodecComplete(codec) || data == nullptr || node == nullptr) return QE_ERR_INVALID_PARAM;
  u32 tag = 0, valueLen = 0, header = 0;
  EnBool constructed;
  u32 rc = ReadHeader(codec, data, len, &tag, &valueLen, &constructed, &header);
  if (rc != QE_OK) return rc;
  // The value is kept as raw bytes even for a constructed element; QeTlvTreeDeflat is the call
  // that builds children. Bytes after the first element are ignored.
  return NewNode(codec, tag, valueLen, data + header, node);
}

QE_API u32 QeTlvNewOneNode2(const BlkTlvCodecTag *codec, u32 tag, u32 len, const u8 *value, BlkTlvNodeTag **node) {
  if (!tlv::CodecComplete(codec) || node == nullptr || (len > 0 && value == nullptr)) return QE_ERR_INVALID_PARAM;
  return NewNode(codec, tag, len, value, node);
}

QE_API u32 QeTlvTreeDeflat(const BlkTlvCodecTag *codec, const u8 *data, u32 len, BlkTlvNodeTag **root) {
  if (!tlv::CodecComplete(codec) || data == nullptr || root == nullptr) return QE_ERR_INVALID_PARAM;
  BlkTlvNodeTag *first = nullptr;
  // Empty input succeeds with a null *root. On failure *root keeps the value it had.
  u32 rc = ParseChain(codec, data, len, nullptr, 1, &first);
  if (rc == QE_OK) *root = first;
  return rc;
}

QE_API u32 QeTlvTreeFlat(const BlkTlvCodecTag *codec, const BlkTlvNodeTag *node, u8 *out, u32 *outLen) {
  if (!tlv::CodecComplete(codec) || node == nullptr || outLen == nullptr) return QE_ERR_INVALID_PARAM;
  // The siblings behind node count as part of the output, not just node and its subtree.
  u64 total = ChainSize(node);
  if (total > 0xFFFFFFFFu) return QE_ERR_INVALID_DATA;
  if (total == 0 || out == nullptr) {
    *outLen = static_cast<u32>(total);
    return QE_OK;
  }
  // *outLen is left unchanged here; the needed size comes from a call with out null.
  if (*outLen < total) return QE_ERR_BUFFER_TOO_SMALL;
  u32 rc = WriteChain(codec, node, out, total);
  if (rc == QE_OK) *outLen = static_cast<u32>(total);
  return rc;
}

QE_API u32 QeTlvTreeFree(BlkTlvNodeTag **node) {
  if (node == nullptr) return QE_ERR_INVALID_PARAM;
  FreeChain(*node);
  *node = nullptr;
  return QE_OK;
}

QE_API u32 QeTlvTreeAddChild(const BlkTlvCodecTag *codec, BlkTlvNodeTag *parent, BlkTlvNodeTag *child) {
  if (!tlv::CodecComplete(codec) || parent == nullptr || child == nullptr) return QE_ERR_INVALID_PARAM;
  if (WouldLoop(child, parent)) return QE_ERR_INVALID_PARAM;
  if (child->parent == nullptr) {
    // A top-level node cannot be cut from its chain (it has no parent to find its predecessor by).
    const BlkTlvNodeTag *top = parent;
    while (top->parent != nullptr) top = top->parent;
    if (InChain(top, child)) return QE_ERR_INVALID_PARAM;
  }
  return Attach(codec, parent, &parent->child, child);
}

QE_API u32 QeTlvTreeAddSibling(const BlkTlvCodecTag *codec, BlkTlvNodeTag *node, BlkTlvNodeTag *newNode) {
  if (!tlv::CodecComplete(codec) || node == nullptr || newNode == nullptr) return QE_ERR_INVALID_PARAM;
  if (WouldLoop(newNode, node)) return QE_ERR_INVALID_PARAM;
  // Unlink does not cut a top-level node out of its chain. If newNode already stood behind node,
  // the append would walk to newNode's own end and close a ring.
  if (newNode->parent == nullptr && InChain(node, newNode)) return QE_ERR_INVALID_PARAM;
  return Attach(codec, node->parent, &node->next, newNode);
}

QE_API u32 QeTlvTreeDelNode(const BlkTlvCodecTag *codec, BlkTlvNodeTag **first, u32 tag) {
  if (!tlv::CodecComplete(codec) || first == nullptr) return QE_ERR_INVALID_PARAM;
  if (*first == nullptr) return QE_OK;
  BlkTlvNodeTag *parent = (*first)->parent;
  BlkTlvNodeTag *prev = nullptr;
  if (parent != nullptr) {
    if (!InChain(parent->child, *first)) return QE_ERR_INVALID_DATA;
    // *first may stand in the middle of the parent's children. Its predecessor is needed to relink
    // the chain if *first itself is deleted; prev stays null when *first is the first child.
    for (BlkTlvNodeTag *p = parent->child; p != *first; p = p->next) prev = p;
  }
  for (BlkTlvNodeTag *cur = *first; cur != nullptr;) {
    BlkTlvNodeTag *next = cur->next;
    if (cur->tag == tag) {
      if (prev != nullptr) {
        prev->next = next;
      } else if (parent != nullptr && parent->child == cur) {
        parent->child = next;
      }
      // The caller's pointer must not keep a freed node. When it is &parent->child, the assignment
      // above has already moved it on and this test is false.
      if (*first == cur) *first = next;
      // FreeChain frees the successors too, so the node is cut off from them first.
      cur->next = nullptr;
      FreeChain(cur);
    } else {
      prev = cur;
    }
    cur = next;
  }
  // One resize after all deletions is enough. A parsed parent that lost all its children has no
  // value either, so ResizeOne sets its length to 0.
  return parent == nullptr ? QE_OK : ResizeUp(codec, parent);
}

QE_API u32 QeTlvTreeDelChild(const BlkTlvCodecTag *codec, BlkTlvNodeTag *parent, u32 tag) {
  if (parent == nullptr) return QE_ERR_INVALID_PARAM;
  if (parent->child == nullptr) return QE_OK;
  return QeTlvTreeDelNode(codec, &parent->child, tag);
}

// Searches this one sibling chain and does not go down into children.
QE_API BlkTlvNodeTag *QeTlvFindViaTag(BlkTlvNodeTag *node, u32 tag) {
  for (; node != nullptr; node = node->next) {
    if (node->tag == tag) return node;
  }
  return nullptr;
}

QE_API BlkTlvNodeTag *QeTlvFindViaTag2(BlkTlvNodeTag *node, u32 tag) { return QeTlvFindViaTag(node, tag); }

// Returns 1 for equal and 0 otherwise; a null argument gives 0 even if both are null. Sibling
// chains are compared only below the two nodes, not beside them.
QE_API u32 QeTlvTreeCompare(const BlkTlvNodeTag *a, const BlkTlvNodeTag *b) {
  if (a == nullptr || b == nullptr) return 0;
  if (a->tag != b->tag || a->length != b->length) return 0;
  if (a->child == nullptr) {
    if (b->child != nullptr) return 0;
    // Empty leaves are equal whatever their value pointers are.
    if (a->length == 0) return 1;
    if (a->value == nullptr || b->value == nullptr) return a->value == b->value ? 1 : 0;
    return std::memcmp(a->value, b->value, a->length) == 0 ? 1 : 0;
  }
  if (b->child == nullptr) return 0;
  const BlkTlvNodeTag *x = a->child;
  const BlkTlvNodeTag *y = b->child;
  for (; x != nullptr && y != nullptr; x = x->next, y = y->next) {
    if (QeTlvTreeCompare(x, y) == 0) return 0;
  }
  // Both child chains must end together; if one is a prefix of the other, the trees differ.
  return x == nullptr && y == nullptr ? 1 : 0;
}
