// Which window sway says has the keyboard, read from GET_TREE replies: a Wayland window by its
// app_id, an XWayland one by its X11 instance and class (floating ones too), no window when a
// workspace has the focus, and nothing for a reply that is not a tree.
#include "app/Platform/Wayland/SwayIpc.hpp"

#include <gtest/gtest.h>

namespace quillo::app {
namespace {

TEST(SwayIpc, FindsTheFocusedWindowInTheTree) {
    struct Case {
        const char* name;
        const char* tree;
        std::optional<SwayIpc::Focus> focus;
    };
    const auto window = [](const char* instance, const char* className) {
        return std::optional<SwayIpc::Focus>{{true, instance, className}};
    };
    const Case cases[] = {
        {"a Wayland terminal",
         R"({"type":"root","nodes":[{"type":"output","nodes":[{"type":"workspace","nodes":[
            {"type":"con","focused":false,"app_id":"firefox"},
            {"type":"con","focused":true,"app_id":"foot"}]}]}]})",
         window("foot", "foot")},
        {"a floating XWayland window",
         R"({"type":"root","nodes":[{"type":"workspace","nodes":[],"floating_nodes":[
            {"type":"floating_con","focused":true,"app_id":null,
             "window_properties":{"instance":"xterm","class":"XTerm"}}]}]})",
         window("xterm", "XTerm")},
        {"an empty workspace",
         R"({"type":"root","nodes":[{"type":"workspace","focused":true,"nodes":[]}]})",
         SwayIpc::Focus{}},
        {"nothing focused at all", R"({"type":"root","nodes":[]})", SwayIpc::Focus{}},
        {"not a tree", R"([1, 2)", std::nullopt},
    };
    for (const auto& [name, tree, focus] : cases) {
        SCOPED_TRACE(name);
        const auto found = SwayIpc::focusInTree(tree);
        ASSERT_EQ(found.has_value(), focus.has_value());
        if (found) {
            EXPECT_EQ(found->window, focus->window);
            EXPECT_EQ(found->instance, focus->instance);
            EXPECT_EQ(found->className, focus->className);
        }
    }
}

} // namespace
} // namespace quillo::app
