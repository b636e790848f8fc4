/*
 * Exercises the registry through its public functions, with a small heap record as the sample
 * object. The fixture opens the module and takes a second registration of the basic trait for each
 * test, then gives both back. The tests cover numbering and counts, the checks on associating a
 * table, calls dispatched through an object's type, and tables with empty slots. A last test runs
 * without the fixture and leaves everything registered when the module ends.
 */
#include "platform/types/object_types.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

namespace
{

// The type must come first, as the registry reads and writes the first 32 bits of any object.
struct Widget {
    int32_t type;
    int value;
};

// Not reset between tests. The exact count of 1 checked below holds because a single test deletes
// a widget, and does so once.
int g_deleted = 0;
int g_dumped = 0;

void *widget_new(int type, void *arg)
{
    auto *w = static_cast<Widget *>(calloc(1, sizeof(Widget)));
    w->type = -type; // the registry sets the type field itself
    w->value = *static_cast<int *>(arg);
    return w;
}
int widget_delete(void *object)
{
    ++g_deleted;
    free(object);
    return 1;
}
int widget_dump(void *object)
{
    ++g_dumped;
    return static_cast<Widget *>(object)->value;
}

const ob__func kWidgetBasic[] = {
    {reinterpret_cast<ob__fn>(widget_new), 2},
    {reinterpret_cast<ob__fn>(widget_delete), 1},
    {reinterpret_cast<ob__fn>(widget_dump), 1},
};

class ObjectTypes : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(ob__init(), OB_VERSION);
        int err = 0;
        // ob__init has already registered this trait, so the null desc is ignored and the count
        // goes from 1 to 2.
        basic_ = ob__register_trait(OB_BASIC_TRAIT, nullptr, OB_BASIC_FUNCTIONS, &err);
        ASSERT_NE(basic_, nullptr);
    }
    void TearDown() override
    {
        int err = 0;
        // The result is not checked: a test that leaves its widget type associated makes this call
        // fail with OB_ERR_TRAIT_IN_USE, and ob__term then releases both.
        ob__unregister_trait(basic_, &err);
        ob__term();
    }
    ob__trait *basic_ = nullptr;
};

TEST_F(ObjectTypes, AutomaticNumbersAndDuplicates)
{
    const int first = OB_FIRST_AUTO_TYPE;
    int err = -1;
    EXPECT_EQ(ob__register_type("first", 0, &err), first);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(ob__register_type("second", 0, &err), first + 1);
    EXPECT_EQ(ob__register_type("first", 0, &err), first);
    EXPECT_EQ(ob__register_type("first", first, &err), first);
    // The name is known under 1024, so asking for 7 fails and adds no registration. Only the three
    // successful calls for "first" count in the removals below.
    EXPECT_EQ(ob__register_type("first", 7, &err), 0);
    EXPECT_EQ(err, OB_ERR_DUPLICATE_NAME);
    EXPECT_EQ(ob__register_type("third", first + 1, &err), 0);
    EXPECT_EQ(err, OB_ERR_DUPLICATE_NUMBER);
    // A number taken explicitly is skipped by the automatic numbering.
    EXPECT_EQ(ob__register_type("explicit", first + 2, &err), first + 2);
    // Taking 1026 explicitly matched the next automatic number and moved it to 1027, which is what
    // this call receives.
    EXPECT_EQ(ob__register_type("fourth", 0, &err), first + 3);

    // "first" was registered three times: it stays until the third removal.
    EXPECT_EQ(ob__unregister_type(first, &err), 1);
    EXPECT_EQ(ob__unregister_type(first, &err), 1);
    EXPECT_EQ(ob__unregister_type(first, &err), 1);
    EXPECT_EQ(ob__unregister_type(first, &err), 0);
    EXPECT_EQ(err, OB_ERR_TYPE_NOT_FOUND);
}

TEST_F(ObjectTypes, AssociationChecks)
{
    int err = 0;
    int type = ob__register_type("widget", 0, &err);
    ASSERT_NE(type, 0);
    EXPECT_EQ(ob__associate_trait(type, basic_, kWidgetBasic, OB_BASIC_FUNCTIONS - 1, &err), 0);
    EXPECT_EQ(err, OB_ERR_FUNCTION_COUNT);
    // Gives the first function one argument where the trait declares two; the other two rows are
    // right.
    const ob__func wrong_args[] = {{kWidgetBasic[0].function, 1}, kWidgetBasic[1], kWidgetBasic[2]};
    EXPECT_EQ(ob__associate_trait(type, basic_, wrong_args, OB_BASIC_FUNCTIONS, &err), 0);
    EXPECT_EQ(err, OB_ERR_ARGUMENT_COUNT);
    EXPECT_EQ(ob__associate_trait(9999, basic_, kWidgetBasic, OB_BASIC_FUNCTIONS, &err), 0);
    EXPECT_EQ(err, OB_ERR_TYPE_NOT_FOUND);
    ASSERT_EQ(ob__associate_trait(type, basic_, kWidgetBasic, OB_BASIC_FUNCTIONS, &err), 1);
    EXPECT_EQ(ob__associate_trait(type, basic_, kWidgetBasic, OB_BASIC_FUNCTIONS, &err), 0);
    EXPECT_EQ(err, OB_ERR_DUPLICATE_ASSOCIATION);

    // The trait is in use: it cannot go.
    EXPECT_EQ(ob__unregister_trait(basic_, &err), 0);
    EXPECT_EQ(err, OB_ERR_TRAIT_IN_USE);
    // Dropping the type removes its association, so the fixture can then give back its
    // registration of the trait.
    EXPECT_EQ(ob__unregister_type(type, &err), 1);
}

TEST_F(ObjectTypes, GenericCallsThroughTheType)
{
    int err = 0;
    int type = ob__register_type("widget", 0, &err);
    ASSERT_EQ(ob__associate_trait(type, basic_, kWidgetBasic, OB_BASIC_FUNCTIONS, &err), 1);
    int value = 42;
    auto *w = static_cast<Widget *>(ob__new(type, &value));
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->type, type);
    EXPECT_STREQ(ob__typename(w), "widget");
    EXPECT_EQ(ob__dump(w), 42);
    EXPECT_EQ(reinterpret_cast<ob__dump_fn>(ob__lookup(basic_, OB_BASIC_DUMP, w, &err))(w), 42);
    // Index 3 is one past the last function. The type does provide the trait, so the error
    // concerns the function, not the type.
    EXPECT_EQ(ob__lookup(basic_, OB_BASIC_FUNCTIONS, w, &err), nullptr);
    EXPECT_EQ(err, OB_ERR_NO_FUNCTION);
    EXPECT_EQ(ob__delete(w), 1);
    EXPECT_EQ(g_deleted, 1);

    // Built by hand with a number nobody registered, to reach the paths for unknown types.
    Widget stranger{4711, 0};
    EXPECT_STREQ(ob__typename(&stranger), "<unregistered type>");
    EXPECT_STREQ(ob__typename(nullptr), "<NULL pointer>");
    EXPECT_EQ(ob__lookup(basic_, OB_BASIC_NEW, &stranger, &err), nullptr);
    EXPECT_EQ(err, OB_ERR_TYPE_NOT_FOUND);
    EXPECT_EQ(ob__dump(&stranger), 0);
    EXPECT_EQ(ob__new(4711, &value), nullptr);
}

TEST_F(ObjectTypes, FunctionHoleAndOwnTraits)
{
    int err = 0;
    const ob__func_desc desc[] = {{"size", nullptr, 1}, {"name", nullptr, 1}};
    ob__trait *shape = ob__register_trait("shape", desc, 2, &err);
    ASSERT_NE(shape, nullptr);
    EXPECT_EQ(ob__register_trait("shape", desc, 2, &err), shape);
    int type = ob__register_type("square", 0, &err);
    // The empty slot still states its argument count, which is all that the association compares.
    const ob__func table[] = {{reinterpret_cast<ob__fn>(widget_dump), 1}, {nullptr, 1}};
    ASSERT_EQ(ob__associate_trait(type, shape, table, 2, &err), 1);
    Widget sq{type, 3};
    EXPECT_EQ(ob__lookup(shape, 1, &sq, &err), nullptr);
    EXPECT_EQ(err, OB_ERR_NO_FUNCTION);
    // No basic functions: generic calls do nothing.
    EXPECT_EQ(ob__dump(&sq), 0);
    // Removing the type releases the trait from it.
    ASSERT_EQ(ob__unregister_type(type, &err), 1);
    EXPECT_EQ(ob__unregister_trait(shape, &err), 1);
    EXPECT_EQ(ob__unregister_trait(shape, &err), 1);
}

// Uses plain TEST so that no fixture cleans up: one ob__term must free the type, its trait list
// and the basic trait, although that trait is registered twice.
TEST(ObjectTypesModule, TermReleasesWhatIsLeft)
{
    ASSERT_EQ(ob__init(), OB_VERSION);
    int err = 0;
    int type = ob__register_type("left over", 0, &err);
    ob__trait *basic = ob__register_trait(OB_BASIC_TRAIT, nullptr, OB_BASIC_FUNCTIONS, &err);
    ASSERT_EQ(ob__associate_trait(type, basic, kWidgetBasic, OB_BASIC_FUNCTIONS, &err), 1);
    ob__term(); // the leak checker of the sanitizer build watches this one
}

} // namespace
