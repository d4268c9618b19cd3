// Hash map with 32- or 64-bit keys: prime bin counts, load factors 0.75 / 0.25 / 2.25, nodes taken from
// blocks of ten. Not thread-safe.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

#include "karnelo/Bin/LGN30/lgnbase.h"
#include "karnelo/Bin/LGN30/lgnexcept.h"
#include "karnelo/Bin/krn_result.h"

namespace LGN {

// The first prime of the bin table not below x; x itself when it is beyond the table.
Tokra::u32 PickHashTableSize(double x);

// Writes the rehash trace line (general category, level 7).
void TraceRehash(Tokra::u32 bins);

inline constexpr Tokra::u32 LGN_MAP_DEFAULT_BINS = 17;

// Each bin heads a singly linked chain. A node keeps its address while it is in the map, because a
// rehash relinks nodes instead of copying them, so a POSITION or a pointer from Lookup outlives a
// rehash but not the removal of its element. The bin array is allocated by the first insertion or
// by InitHashTable.
template <class K, class V>
class CLgnMap {
  static_assert(std::is_integral_v<K> && (sizeof(K) == 4 || sizeof(K) == 8), "keys of 32 or 64 bits");

  struct Node {
    K key;
    V value;
    Node* next;
    // Kept so that rehashing, iteration and RemoveAtPos can find the bin without going back to the
    // key.
    Tokra::u32 hash;
  };
  static constexpr int kBlockNodes = 10;
  struct Block {
    Block* next;
    // Raw storage: NewNode constructs a node in its slot and FreeNode destroys it, so freeing a
    // block runs no destructors.
    alignas(Node) unsigned char storage[kBlockNodes * sizeof(Node)];
  };

 public:
  using POSITION = const void*;

  explicit CLgnMap(Tokra::u32 bins = LGN_MAP_DEFAULT_BINS) { SetThresholds(bins); }
  CLgnMap(const CLgnMap&) = delete;
  CLgnMap& operator=(const CLgnMap&) = delete;
  ~CLgnMap() { RemoveAll(); }

  size_t GetCount() const { return m_count; }
  bool IsEmpty() const { return m_count == 0; }
  Tokra::u32 GetHashTableSize() const { return m_binCount; }

  bool Lookup(K key, V& out) const {
    const Node* node = Find(key);
    if (node == nullptr) return false;
    out = node->value;
    return true;
  }
  V* Lookup(K key) {
    Node* node = Find(key);
    return node == nullptr ? nullptr : &node->value;
  }

  // An existing key keeps its node and gets the new value; a new key goes to the head of its
  // chain. Growth is checked after linking: with 17 bins the 39th element passes the threshold of
  // 38 and asks for at least 39 / 0.75 = 52 bins. The returned node stays valid, since Rehash
  // moves no nodes.
  POSITION SetAt(K key, V value) {
    if (Node* found = Find(key)) {
      found->value = std::move(value);
      return found;
    }
    if (m_bins == nullptr) InitHashTable(m_binCount, true);
    const Tokra::u32 hash = HashOf(key);
    Node* node = NewNode(key, std::move(value), hash);
    Node*& head = m_bins[hash % m_binCount];
    node->next = head;
    head = node;
    ++m_count;
    if (m_count > m_highThreshold && m_lockCount == 0) Rehash(PickHashTableSize(m_count / kOptimalLoad));
    return node;
  }

  bool RemoveKey(K key) {
    if (m_bins == nullptr) return false;
    // The walk holds the address of the pointer that leads to the node, so the head of a chain and
    // its later nodes are unlinked the same way.
    Node** link = &m_bins[HashOf(key) % m_binCount];
    for (; *link != nullptr; link = &(*link)->next) {
      if ((*link)->key == key) {
        Unlink(link);
        return true;
      }
    }
    return false;
  }

  // Nodes have no back pointer, so the chain is searched for the link to this one. The hash is
  // read from the node first: pos must be null, which raises, or belong to an element still in the
  // map.
  void RemoveAtPos(POSITION pos) {
    const Node* target = static_cast<const Node*>(pos);
    if (target == nullptr || m_bins == nullptr) ThrowLgnException(Tokra::LGN_E_INVALIDARG);
    for (Node** link = &m_bins[target->hash % m_binCount]; *link != nullptr; link = &(*link)->next) {
      if (*link == target) {
        Unlink(link);
        return;
      }
    }
    ThrowLgnException(Tokra::LGN_E_INVALIDARG);
  }

  // Nodes are destroyed before their blocks are freed. m_binCount stays, so the next insertion
  // allocates a table of the same size.
  void RemoveAll() {
    ++m_lockCount;
    if (m_bins != nullptr) {
      for (Tokra::u32 i = 0; i < m_binCount; ++i) {
        for (Node* node = m_bins[i]; node != nullptr;) {
          // Read before FreeNode, which overwrites the start of the node with the free-list link.
          Node* next = node->next;
          FreeNode(node);
          node = next;
        }
      }
      _lgnMemoryManager->Free(m_bins);
      m_bins = nullptr;
    }
    m_count = 0;
    FreeBlocks();
    --m_lockCount;
  }

  // Refuses to replace the table while it holds elements; with allocateNow false it just records
  // the size for the first insertion.
  void InitHashTable(Tokra::u32 bins, bool allocateNow = true) {
    if (bins == 0) ThrowLgnException(Tokra::LGN_E_INVALIDARG);
    if (m_bins != nullptr && m_count != 0) ThrowLgnException(Tokra::LGN_E_INVALIDARG);
    if (m_bins != nullptr) {
      _lgnMemoryManager->Free(m_bins);
      m_bins = nullptr;
    }
    if (allocateNow) m_bins = NewBins(bins);
    SetThresholds(bins);
  }

  void Rehash(Tokra::u32 bins = 0) {
    if (bins == 0) bins = PickHashTableSize(m_count / kOptimalLoad);
    if (bins == m_binCount) return;
    TraceRehash(bins);
    if (m_bins == nullptr) {
      SetThresholds(bins);
      return;
    }
    // Allocated before the old chains are touched, so a failed allocation leaves them intact.
    Node** fresh = NewBins(bins);
    for (Tokra::u32 i = 0; i < m_binCount; ++i) {
      for (Node* node = m_bins[i]; node != nullptr;) {
        Node* next = node->next;
        Node*& head = fresh[node->hash % bins];
        node->next = head;
        head = node;
        node = next;
      }
    }
    _lgnMemoryManager->Free(m_bins);
    m_bins = fresh;
    SetThresholds(bins);
  }

  // Iteration in bin order; the position stays valid while its element is not removed.
  POSITION GetStartPosition() const { return NextFrom(0); }
  // The position must not be null. The next bin is worked out from the current bin count, so a
  // rehash between two calls can make the walk skip or repeat elements; hold DisableAutoRehash
  // when changing the map during a walk.
  void GetNextAssoc(POSITION& pos, K& key, V& value) const {
    const Node* node = static_cast<const Node*>(pos);
    key = node->key;
    value = node->value;
    pos = node->next != nullptr ? node->next : NextFrom(node->hash % m_binCount + 1);
  }

  // The calls nest. Enabling does not rehash by itself; the next insertion or removal checks the
  // thresholds again.
  void DisableAutoRehash() { ++m_lockCount; }
  void EnableAutoRehash() { --m_lockCount; }

 private:
  static constexpr double kOptimalLoad = 0.75;
  static constexpr double kLowLoad = 0.25;
  static constexpr double kHighLoad = 2.25;

  // Keeps the low 32 bits, so the 64-bit keys 5 and 0x100000005 get the same hash and Find must
  // compare the key as well.
  static Tokra::u32 HashOf(K key) { return static_cast<Tokra::u32>(static_cast<Tokra::u64>(key)); }

  void SetThresholds(Tokra::u32 bins) {
    m_binCount = bins;
    m_highThreshold = static_cast<size_t>(bins * kHighLoad);
    m_lowThreshold = static_cast<size_t>(bins * kLowLoad);
    // Small tables never shrink: 67 bins give 16, which becomes 0, while 71 bins give 17 and
    // shrink once the count drops to 16.
    if (m_lowThreshold < LGN_MAP_DEFAULT_BINS) m_lowThreshold = 0;
  }

  static Node** NewBins(Tokra::u32 bins) {
    auto** table = static_cast<Node**>(_lgnMemoryManager->Allocate(sizeof(Node*) * bins));
    if (table == nullptr) ThrowLgnException(Tokra::LGN_E_OUTOFMEMORY);
    for (Tokra::u32 i = 0; i < bins; ++i) table[i] = nullptr;
    return table;
  }

  Node* Find(K key) const {
    if (m_bins == nullptr) return nullptr;
    const Tokra::u32 hash = HashOf(key);
    for (Node* node = m_bins[hash % m_binCount]; node != nullptr; node = node->next) {
      if (node->hash == hash && node->key == key) return node;
    }
    return nullptr;
  }

  const Node* NextFrom(Tokra::u32 bin) const {
    if (m_bins == nullptr) return nullptr;
    for (; bin < m_binCount; ++bin) {
      if (m_bins[bin] != nullptr) return m_bins[bin];
    }
    return nullptr;
  }

  Node* NewNode(K key, V&& value, Tokra::u32 hash) {
    if (m_free == nullptr) {
      auto* block = static_cast<Block*>(_lgnMemoryManager->Allocate(sizeof(Block)));
      if (block == nullptr) ThrowLgnException(Tokra::LGN_E_OUTOFMEMORY);
      block->next = m_blocks;
      m_blocks = block;
      // Free nodes are linked through their first bytes until they are constructed.
      for (int i = kBlockNodes - 1; i >= 0; --i) {
        void* slot = block->storage + i * sizeof(Node);
        *static_cast<void**>(slot) = m_free;
        m_free = slot;
      }
    }
    void* slot = m_free;
    m_free = *static_cast<void**>(slot);
    return new (slot) Node{key, std::move(value), nullptr, hash};
  }

  void FreeNode(Node* node) {
    node->~Node();
    void* slot = node;
    *static_cast<void**>(slot) = m_free;
    m_free = slot;
  }

  void FreeBlocks() {
    while (m_blocks != nullptr) {
      Block* next = m_blocks->next;
      _lgnMemoryManager->Free(m_blocks);
      m_blocks = next;
    }
    m_free = nullptr;
  }

  // Emptying the map returns its blocks at once but keeps the bin array. The link must not be used
  // afterwards, as a shrinking rehash frees the array it may point into.
  void Unlink(Node** link) {
    Node* node = *link;
    *link = node->next;
    FreeNode(node);
    --m_count;
    if (m_count == 0) {
      FreeBlocks();
    } else if (m_count < m_lowThreshold && m_lockCount == 0) {
      Rehash(PickHashTableSize(m_count / kOptimalLoad));
    }
  }

  Node** m_bins = nullptr;
  size_t m_count = 0;
  Tokra::u32 m_binCount = 0;
  size_t m_highThreshold = 0;
  size_t m_lowThreshold = 0;
  int m_lockCount = 0;
  Block* m_blocks = nullptr;
  void* m_free = nullptr;
};

}  // namespace LGN
