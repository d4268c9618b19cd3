/*
 * Exercises a linked list whose behaviour is set by three optional callbacks: copy, free and
 * compare. The fixture hands its list all three, so the tests can count heap copies and frees
 * through globals and make a copy fail on demand. The plain List tests pass no copy or free
 * callback, which makes the list hold pointers to the caller's own handles, and those handles must
 * outlive it. Order and content are read straight from the node links, not through the walking
 * functions under test. The id tests swap the process-wide random source and put the previous one
 * back at the end.
 */
#include "common/runtime/qe_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/runtime/qe_result.h"
#include "common/runtime/random_source.h"

namespace {

// Items of a handle registry: the id in the first u32, then a payload.
struct Handle {
  u32 id;
  int value;
};

int g_copies = 0;
bool g_failCopy = false;
int g_frees = 0;

// Leaves g_copies alone when told to fail, so the counter holds successful copies. The block comes
// from malloc because FreeHandle gives it back with free.
void *CopyHandle(void *item) {
  if (g_failCopy) return nullptr;
  g_copies++;
  auto *copy = static_cast<Handle *>(std::malloc(sizeof(Handle)));
  std::memcpy(copy, item, sizeof(Handle));
  return copy;
}
void FreeHandle(void *stored) {
  g_frees++;
  std::free(stored);
}
// Compares instead of subtracting, since a u32 difference wraps: 1 against 0xFFFFFFFF must give
// -1, while 1 - 0xFFFFFFFF is 2.
int CompareId(void *stored, void *key) {
  u32 a = static_cast<Handle *>(stored)->id, b = static_cast<Handle *>(key)->id;
  return a < b ? -1 : a > b;
}

class ListTest : public ::testing::Test {
 protected:
  // The counters are globals shared by the tests, so they are reset before the list exists. Frees
  // made by the previous TearDown would otherwise show up in the next test's g_frees.
  void SetUp() override {
    g_copies = g_frees = 0;
    g_failCopy = false;
    ASSERT_EQ(QeListInit(&list_, CopyHandle, FreeHandle, CompareId), QE_OK);
  }
  void TearDown() override { QeListRelease(list_); }

  std::vector<std::pair<u32, int>> Items() {
    std::vector<std::pair<u32, int>> out;
    for (BlkListNodeTag *n = list_->first; n != nullptr; n = n->next) {
      auto *h = static_cast<Handle *>(n->item);
      out.emplace_back(h->id, h->value);
    }
    return out;
  }

  BlkListTag *list_ = nullptr;
};

TEST_F(ListTest, EmptyListAnswers) {
  // Starts non-null so that the null seen below proves the call wrote its output even though it
  // failed.
  void *next = reinterpret_cast<void *>(1);
  EXPECT_EQ(QeListGetNext(list_, nullptr, &next), QE_ERR_NO_MORE_ITEMS);
  EXPECT_EQ(next, nullptr);
  Handle key{1, 0};
  void *found = nullptr;
  EXPECT_EQ(QeListFind(list_, &key, &found), QE_ERR_NOT_FOUND);
  // The callback would hand back 7 if it ran; QE_OK shows that an empty list never calls it.
  EXPECT_EQ(QeListTravel(list_, [](void *, void *) -> u32 { return 7; }, nullptr), QE_OK);
  EXPECT_EQ(QeListDelete(list_, &key), QE_ERR_NOT_FOUND);
  EXPECT_EQ(QeListAdd(nullptr, &key), QE_ERR_INVALID_PARAM);
  EXPECT_EQ(QeListFind(list_, &key, nullptr), QE_ERR_INVALID_PARAM);
}

TEST_F(ListTest, AddsFindsWalksAndDeletes) {
  Handle a{1, 10}, b{2, 20}, c{3, 30};
  // QeListAdd puts items at the head: adding 2 and then 1 gives 1, 2, and the tail add then places
  // 3 last.
  ASSERT_EQ(QeListAdd(list_, &b), QE_OK);
  ASSERT_EQ(QeListAdd(list_, &a), QE_OK);
  ASSERT_EQ(QeListAddTail(list_, &c), QE_OK);
  EXPECT_EQ(list_->count, 3u);
  EXPECT_EQ(Items(), (std::vector<std::pair<u32, int>>{{1, 10}, {2, 20}, {3, 30}}));

  void *found = nullptr;
  ASSERT_EQ(QeListFind(list_, &b, &found), QE_OK);
  EXPECT_NE(found, &b);  // a copy-in is stored
  EXPECT_EQ(static_cast<Handle *>(found)->value, 20);

  // A null item asks for the first one. After that, the pointer just returned is the position for
  // the next call.
  void *item = nullptr;
  std::vector<u32> walked;
  while (QeListGetNext(list_, item, &item) == QE_OK) walked.push_back(static_cast<Handle *>(item)->id);
  EXPECT_EQ(walked, (std::vector<u32>{1, 2, 3}));
  EXPECT_EQ(QeListGetNext(list_, &a, &item), QE_ERR_NOT_FOUND);  // identity: the caller's own copy is not in it

  // &b is not the stored pointer, so the match comes from CompareId. The one free belongs to the
  // list's copy; b itself stays usable.
  ASSERT_EQ(QeListDelete(list_, &b), QE_OK);
  EXPECT_EQ(g_frees, 1);
  EXPECT_EQ(Items(), (std::vector<std::pair<u32, int>>{{1, 10}, {3, 30}}));

  // The walk stops at the first non-zero answer: ids 1 then 3 make the sum pass 3.
  auto stopPastThree = [](void *stored, void *context) -> u32 {
    u32 &sum = *static_cast<u32 *>(context);
    sum += static_cast<Handle *>(stored)->id;
    return sum > 3 ? 9 : 0;
  };
  u32 sum = 0;
  // The callback's own non-zero value is what the walk returns: 1 gives 0 and goes on, 1 + 3 = 4
  // gives 9.
  EXPECT_EQ(QeListTravel(list_, stopPastThree, &sum), 9u);
  EXPECT_EQ(sum, 4u);
  EXPECT_EQ(QeListTravel(list_, nullptr, nullptr), QE_ERR_INVALID_PARAM);
}

TEST_F(ListTest, AddAscendKeepsOrder) {
  for (u32 id : {5u, 1u, 3u, 3u, 9u}) {
    // The value records how many copies were made before this insert, so it numbers the arrivals:
    // 5 gets 0, 1 gets 1, the two 3s get 2 and 3, and 9 gets 4.
    Handle h{id, static_cast<int>(g_copies)};
    ASSERT_EQ(QeListAddAscend(list_, &h), QE_OK);
  }
  std::vector<u32> ids;
  for (auto &[id, value] : Items()) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<u32>{1, 3, 3, 5, 9}));
  EXPECT_EQ(Items()[2].second, 3);  // an equal id goes after the earlier one
  EXPECT_EQ(QeListAddAscend(list_, nullptr), QE_ERR_INVALID_PARAM);
}

TEST_F(ListTest, UpdateReplacesInPlaceOrAppends) {
  Handle a{1, 10}, b{2, 20};
  QeListAddTail(list_, &a);
  QeListAddTail(list_, &b);
  Handle newA{1, 11}, c{3, 30};
  // Id 1 is present, so its item is swapped at the same position and the old copy freed. Id 3 is
  // absent, so it goes to the tail and frees nothing, which leaves g_frees at 1.
  ASSERT_EQ(QeListUpdate(list_, &newA), QE_OK);
  ASSERT_EQ(QeListUpdate(list_, &c), QE_OK);
  EXPECT_EQ(Items(), (std::vector<std::pair<u32, int>>{{1, 11}, {2, 20}, {3, 30}}));
  EXPECT_EQ(g_frees, 1);
}

TEST_F(ListTest, FailedUpdateKeepsTheOldItem) {
  Handle a{1, 10};
  QeListAddTail(list_, &a);
  g_failCopy = true;
  Handle newA{1, 11};
  EXPECT_EQ(QeListUpdate(list_, &newA), QE_ERR_NO_MEMORY);
  g_failCopy = false;
  // No free may happen here: the new copy has to succeed before the old item is given up, or a
  // failed update would lose it.
  EXPECT_EQ(g_frees, 0);
  EXPECT_EQ(Items(), (std::vector<std::pair<u32, int>>{{1, 10}}));
}

TEST_F(ListTest, MergeUpdatesTheTarget) {
  BlkListTag *src = nullptr;
  // Without a copy callback src points at the stack handles below. list_ frees its items with
  // FreeHandle, so what the merge puts there has to be heap copies.
  ASSERT_EQ(QeListInit(&src, nullptr, nullptr, CompareId), QE_OK);
  Handle a{1, 10}, b{2, 20}, newB{2, 21}, c{3, 30};
  QeListAddTail(list_, &a);
  QeListAddTail(list_, &b);
  QeListAddTail(src, &newB);
  QeListAddTail(src, &c);
  EXPECT_EQ(QeListMerge(src, list_), QE_OK);
  EXPECT_EQ(Items(), (std::vector<std::pair<u32, int>>{{1, 10}, {2, 21}, {3, 30}}));
  EXPECT_EQ(QeListMerge(nullptr, list_), QE_ERR_INVALID_PARAM);
  QeListRelease(src);
}

TEST(List, DeleteAllByKeyOrEverything) {
  BlkListTag *list = nullptr;
  ASSERT_EQ(QeListInit(&list, nullptr, nullptr, nullptr), QE_OK);
  Handle items[4] = {{1, 0}, {2, 0}, {1, 1}, {3, 0}};
  for (auto &h : items) QeListAddTail(list, &h);
  Handle key{1, 99};
  // CompareId looks at the id alone, so the key {1, 99} removes both items with id 1 despite their
  // different values.
  EXPECT_EQ(QeListDeleteAll(list, &key, CompareId), QE_OK);
  EXPECT_EQ(list->count, 2u);
  EXPECT_EQ(QeListDeleteAll(list, &items[3], nullptr), QE_OK);  // identity
  EXPECT_EQ(list->count, 1u);
  EXPECT_EQ(QeListDeleteAll(list, nullptr, nullptr), QE_OK);    // no free callback: only unlinks
  EXPECT_EQ(list->count, 0u);
  EXPECT_EQ(list->first, nullptr);
  EXPECT_EQ(items[0].id, 1u);
  QeListRelease(list);
}

TEST(List, NewIdsAreFreeAndInRange) {
  BlkListTag *list = nullptr;
  ASSERT_EQ(QeListInit(&list, nullptr, nullptr, nullptr), QE_OK);
  // Sized once and never grown, because the list stores pointers into this vector and a
  // reallocation would leave them dangling.
  std::vector<Handle> handles(300);
  for (auto &h : handles) {
    // The id is generated before h joins the list, so the loop below does not compare h with
    // itself.
    ASSERT_EQ(QeListGenNewId(list, &h.id), QE_OK);
    EXPECT_GE(h.id, 1u);
    // 0 and 0xFFFFFF are kept out, which leaves 1 to 0xFFFFFE in the low 24 bits.
    EXPECT_LE(h.id, 0xFFFFFEu);
    for (BlkListNodeTag *n = list->first; n != nullptr; n = n->next) {
      EXPECT_NE(static_cast<Handle *>(n->item)->id & 0xFFFFFF, h.id) << "the id is taken already";
    }
    h.id |= 0x03000000;  // a kind in the high byte does not count
    QeListAdd(list, &h);
  }
  EXPECT_EQ(QeListGenNewId(list, nullptr), QE_ERR_INVALID_PARAM);
  QeListRelease(list);
}

// A source that first answers the reserved values and the ids already taken, then a free one.
u32 g_script[] = {0x00000000, 0xFFFFFFFF, 0x77000001, 0x00000002, 0xAB000005};
size_t g_scriptAt = 0;
u32 ScriptedRandom(void *out, size_t len) {
  // After the fifth value the index stays put and the last one repeats, so further draws cannot
  // run off the array.
  u32 v = g_script[g_scriptAt < 5 ? g_scriptAt++ : 4];
  std::memcpy(out, &v, len < 4 ? len : 4);
  return QE_OK;
}
u32 StuckRandom(void *out, size_t len) {
  std::memset(out, 0, len);
  static_cast<u8 *>(out)[0] = 1;  // always id 1
  return QE_OK;
}
u32 FailingRandom(void *, size_t) { return QE_ERR_RANDOM; }

TEST(List, NewIdSkipsReservedAndTakenValues) {
  BlkListTag *list = nullptr;
  ASSERT_EQ(QeListInit(&list, nullptr, nullptr, nullptr), QE_OK);
  // Takes ids 1 and 2; the 0x05 in the high byte of the second is not part of its id.
  Handle one{1, 0}, two{0x05000002, 0};
  QeListAdd(list, &one);
  QeListAdd(list, &two);

  u32 id = 0;
  g_scriptAt = 0;
  // The source is process-wide, so the old one is kept for restoring. The checks up to that point
  // are EXPECTs, which do not leave the test early and skip it.
  qe::RandomSourceFn previous = qe::InstallRandomSource(ScriptedRandom);
  EXPECT_EQ(QeListGenNewId(list, &id), QE_OK);
  // The low 24 bits of the draws are 0, 0xFFFFFF, 1, 2 and 5: two reserved, two taken, and then
  // the first free one.
  EXPECT_EQ(id, 5u);

  qe::InstallRandomSource(StuckRandom);
  EXPECT_EQ(QeListGenNewId(list, &id), QE_ERR_NOT_NOW);  // gives up after the bound of draws

  qe::InstallRandomSource(FailingRandom);
  EXPECT_EQ(QeListGenNewId(list, &id), QE_ERR_RANDOM);
  qe::InstallRandomSource(previous);
  QeListRelease(list);
}

}  // namespace
