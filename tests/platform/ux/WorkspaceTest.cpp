/*
 * Checks the workspace object tree from outside: containers with flagged children, values stored
 * under integer tokens, searches by class, and point set objects tied to their scan data. Most
 * tests build a small tree of their own with makeSmart and keep the smart pointers, so an object
 * outlives its removal from the tree. Two things reach beyond a single test: the root handed out
 * by Models and the static cached-attribute switch. A test that touches either must put it back
 * before it ends.
 */
#include "ux/Workspace.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "ux/Exceptions.h"

namespace {

using Kv_1_1::makeSmart;
using Kv_1_1::SmartPtr;

TEST(Workspace, TreeOfNamedObjectsWithValuesByToken) {
    const auto top = makeSmart<Ux::Container>();
    top->postConstruct(0, 0);
    top->setType(3);
    top->setName(L"Spheres", 0);
    const auto target = makeSmart<Ux::Container>();
    target->setName(L"Target_0");
    const auto sphere = makeSmart<Ux::Sphere>();
    sphere->setCenter(Eigen::Vector3d(1.0, 2.0, 3.0));
    sphere->setRadius(0.1);
    target->addChild(sphere, Ux::ModelObject::CHILD_FLAGS);
    top->addChild(target, Ux::ModelObject::CHILD_FLAGS);

    EXPECT_EQ(top->getType(), 3);
    EXPECT_EQ(top->getName(), Kv_1_1::String(L"Spheres"));
    ASSERT_EQ(top->childCount(), 1u);
    // CHILD_FLAGS has the value 48, the number the other tests pass directly.
    EXPECT_EQ(top->children()[0].flags, 48);
    EXPECT_EQ(target->parent(), top.get());
    EXPECT_EQ(Ux::AttrPtr<Kv_1_1::Vec3d<double>>(sphere.get(), Ux::Sphere::CENTER_TOKEN).value(),
              (Kv_1_1::Vec3d<double>(1.0, 2.0, 3.0)));
    EXPECT_DOUBLE_EQ(Ux::AttrPtr<double>(sphere.get(), Ux::Sphere::RADIUS_TOKEN).value(), 0.1);

    // The sphere hangs two levels down (top, target, sphere), so the default search must descend.
    // With false as second argument the same search stops before that level and finds nothing.
    const auto found = Ux::FindObject(Ux::Sphere::Class()).find(*top);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].get(), sphere.get());
    EXPECT_TRUE(Ux::FindObject(Ux::Sphere::Class(), false).find(*top).empty());
    // The tree holds two Containers, top and target, but one is counted: the object the search
    // starts from is left out.
    EXPECT_EQ(Ux::FindObject(Ux::Container::Class()).find(*top).size(), 1u);

    sphere->resetName();
    EXPECT_TRUE(sphere->getName().isEmpty());
    // Removal reports whether the child was there. It also clears the child's parent link, and
    // `target` stays usable because the test still holds it.
    EXPECT_TRUE(top->removeChild(target.get()));
    EXPECT_EQ(target->parent(), nullptr);
    EXPECT_FALSE(top->removeChild(target.get()));
}

TEST(Workspace, AttrPtrTakesCachedValueFirstAndReadsMissingAsZero) {
    const auto object = makeSmart<Ux::ModelObject>();
    // Both values live under token 10 side by side; the switch alone decides which one a read
    // returns.
    object->setValue(10, 7);
    object->setCachedValue(10, 9);
    EXPECT_EQ(Ux::AttrPtr<int>(object.get(), 10).value(), 7);
    Ux::Attribute::setIsCachedAttributePending(true);
    EXPECT_EQ(Ux::AttrPtr<int>(object.get(), 10).value(), 9);
    // The switch is static and not tied to `object`, so leaving it on would change what later
    // tests read.
    Ux::Attribute::setIsCachedAttributePending(false);

    EXPECT_EQ(Ux::AttrPtr<int>(object.get(), 11).value(), 0);       // missing
    EXPECT_EQ(Ux::AttrPtr<double>(object.get(), 10).value(), 0.0);  // another type
    EXPECT_EQ(Ux::AttrPtr<Kv_1_1::Vec3d<double>>(object.get(), 16).value(), (Kv_1_1::Vec3d<double>()));
    EXPECT_EQ(Ux::AttrPtr<int>(nullptr, 10).value(), 0);
}

TEST(Workspace, RefusesNullChildrenAndCycles) {
    const auto a = makeSmart<Ux::Container>();
    const auto b = makeSmart<Ux::Container>();
    // With a -> b in place, adding a to b would close the loop a -> b -> a, and adding a to itself
    // is the shortest loop. Such a loop of owning pointers would also make a recursive walk
    // endless.
    a->addChild(b, 48);
    EXPECT_THROW(a->addChild(SmartPtr<Ux::ModelObject>(), 48), Ux::InternalErrorException);
    EXPECT_THROW(b->addChild(a, 48), Ux::InternalErrorException);
    EXPECT_THROW(a->addChild(a, 48), Ux::InternalErrorException);
    // The refused add must leave the would-be parent as it was.
    EXPECT_EQ(b->childCount(), 0u);
}

TEST(Workspace, RootContextsAndUuids) {
    const auto root = Ux::Models::theRoot();
    ASSERT_TRUE(root);
    EXPECT_EQ(root.get(), Ux::Models::theRoot().get());
    const auto folder = makeSmart<Ux::PtSetFolder>();
    folder->setName(L"Calib");
    EXPECT_TRUE(folder->isKindOf(Ux::Container::Class()));
    {
        Ux::AllocMain current(Ux::Models::instance()->context(-1));
        Ux::AllocMain rootContext(root->getModelContext());
        root->addChild(folder, 48);
    }
    EXPECT_EQ(folder->parent(), root.get());
    // The root outlives this test, so the folder has to be taken out again.
    EXPECT_TRUE(root->removeChild(folder.get()));
    EXPECT_TRUE(Ux::Models::instance()->context(-1));

    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const Ux::Uuid u = Ux::Uuid::generate();
        EXPECT_FALSE(u.isNull());
        const std::string text = u.toString().toUtf8();
        // 32 hex digits and 4 hyphens make 36 characters. Index 14 follows 8 digits, a hyphen, 4
        // digits and a hyphen, and holds the version digit, 4 for random UUIDs.
        EXPECT_EQ(text.size(), 36u);
        EXPECT_EQ(text[14], '4');
        seen.insert(text);
    }
    // A repeated UUID would collapse in the set and leave fewer than 100.
    EXPECT_EQ(seen.size(), 100u);
    EXPECT_TRUE(Ux::Uuid().isNull());
}

TEST(Workspace, PointSetObjectsOwnOrShowTheirPointSets) {
    // A point set given to an object is kept alive by it and finds it back.
    const auto object = makeSmart<Ux::PtSetObject>();
    {
        const auto points =
            makeSmart<Ux::ScanDataXYZ>(L"Col_000001_00_Calib", Ux::ScanData::HIGH_PRECISION_STORAGE_DIST_FACT);
        // Three rows and one column. A point is put in row 1 alone, so the read of row 0 further
        // down must fail.
        points->resize(3, 1);
        Ux::ScanPt p;
        p.position = {1.0f, 2.0f, 3.0f};
        points->setPoint(1, 0, p);
        object->setPointSet(points);
        object->setName(points->getPointSetName(), 1);
        object->setUuid(points->getUuid());
        object->setValue(21, 1);
    }
    // The local pointer `points` is gone here, so the object's own reference is what keeps the set
    // alive.
    ASSERT_NE(object->getPointSet(), nullptr);
    EXPECT_EQ(object->getPointSet()->getScanDataInterf()->getPtSetObject().get(), object.get());
    EXPECT_EQ(object->getPointSet()->getScanDataInterf()->getRowCount(), 3);
    EXPECT_EQ(object->getUuid(), object->getPointSet()->getUuid());
    Ux::ScanPt read;
    EXPECT_TRUE(object->getPointSet()->readPoint(1, 0, read));
    EXPECT_FALSE(object->getPointSet()->readPoint(0, 0, read));

    const auto line = makeSmart<Ux::Line>();
    line->setPoints(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 0, 0));
    line->setName(L"Hok_15");
    object->addChild(line, 48);
    EXPECT_EQ(Ux::FindObject(Ux::Line::Class()).find(*object).size(), 1u);
    EXPECT_EQ(line->getEnd(), Eigen::Vector3d(1, 0, 0));
}

// Each thread fills its own container, so no child list is written by two threads; what they share
// is the creation of objects. The counts are read after both joins.
TEST(Workspace, ConcurrentChildrenOnDifferentObjects) {
    const auto a = makeSmart<Ux::Container>();
    const auto b = makeSmart<Ux::Container>();
    auto fill = [](const SmartPtr<Ux::Container>& c) {
        for (int i = 0; i < 500; ++i) c->addChild(makeSmart<Ux::Sphere>(), 48);
    };
    std::thread t1(fill, a), t2(fill, b);
    t1.join();
    t2.join();
    EXPECT_EQ(a->childCount(), 500u);
    EXPECT_EQ(b->childCount(), 500u);
}

}  // namespace

TEST(Workspace, StructureVisitorAndConstFindObjectWalkEveryDepthInOrder) {
    const auto root = makeSmart<Ux::Container>();
    const auto folder = makeSmart<Ux::PtSetFolder>();
    const auto a = makeSmart<Ux::PtSetObject>();
    const auto b = makeSmart<Ux::PtSetObject>();
    const auto c = makeSmart<Ux::PtSetObject>();
    a->setName(L"a");
    b->setName(L"b");
    c->setName(L"c");
    root->addChild(a, 48);
    root->addChild(folder, 48);
    folder->addChild(b, 48);
    b->addChild(c, 48);
    std::vector<std::wstring> visited;
    root->structureVisitor([&](const Ux::Object& o) { visited.push_back(o.getName().wstr()); });
    // Depth first, parents before children, siblings in the order they were added. The start
    // object is visited too: the two empty names are the root and the folder.
    EXPECT_EQ(visited, (std::vector<std::wstring>{L"", L"a", L"", L"b", L"c"}));

    const Ux::ConstFindObject found(*root, Ux::PtSetObject::Class());
    ASSERT_EQ(found.objects().size(), 3u);
    // The result holds plain pointers, so the tree must stay alive while they are used.
    EXPECT_EQ(found.objects()[0], a.get());
    EXPECT_EQ(found.objects()[1], b.get());
    EXPECT_EQ(found.objects()[2], c.get());
    EXPECT_EQ(Ux::ConstFindObject(*root, Ux::PtSetFolder::Class()).objects().size(), 1u);
    EXPECT_TRUE(Ux::ConstFindObject(*makeSmart<Ux::Container>(), Ux::PtSetObject::Class()).objects().empty());
}
