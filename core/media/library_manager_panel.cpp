/* The library's front panel: four stored lines of at most 60 characters,
 * sent to the changer when they change and after set-up. */
#include "core/media/internal/library_manager_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kd::lm
{

// Keeps the panel text in the library handle and sends it on from there, so text stored while the
// device is closed can be shown later by a refresh. A move saves and clears the stored lines
// through show_move_on_display and puts them back through restore_display_text, which also resends
// them. Sending goes through update_phys_display, which joins stored lines when the panel has
// fewer physical ones.
int display_lines(const lm_handle *lib)
{
    return int16_t(lib->geo.field6);
}

int display_width(const lm_handle *lib)
{
    return int16_t(lib->geo.field8);
}

int physical_lines(const lm_handle *lib)
{
    return int16_t(lib->geo.field7);
}

namespace
{

// The state may supply its own display function in place of th__display. A failed send is dropped,
// so the panel never makes a move fail.
void send(lm_handle *lib, int line, const char *text)
{
    int err = 0;
    State *s = state();
    DisplayFn fn = s->display != nullptr ? s->display : th__display;
    fn(lib->dev, line, 0, 0, text, &err);
}

} // namespace

// Lines count from 1. Unchanged text is sent only with force.
void update_phys_display(bool force, int line, const char *text)
{
    lm_handle *lib = library();
    if (lib == nullptr || lib->zantu) return;
    int lines = display_lines(lib);
    if (line < 1 || line > lines || line > LM_DISPLAY_LINES) return;
    char cut[LM_DISPLAY_MAX + 1];
    std::snprintf(cut, sizeof cut, "%s", text != nullptr ? text : "");
    char *stored = lib->display[line - 1];
    if (std::strcmp(cut, stored) != 0) {
        std::memcpy(stored, cut, sizeof cut);
        lib->dirty = true;
    } else if (!force) {
        return;
    }
    if (!lib->device_open) return;
    int phys = physical_lines(lib);
    if (phys <= 0 || lines == phys) {
        send(lib, line, stored);
        return;
    }
    // Several logical lines share one physical line.
    int per = std::max(1, lines / phys);
    int width = std::max(0, display_width(lib));
    int logical = std::min(lines, LM_DISPLAY_LINES);
    for (int p = 1; (p - 1) * per < logical; ++p) {
        std::string joined;
        for (int l = (p - 1) * per + 1; l <= p * per && l <= logical; ++l) {
            std::string t = lib->display[l - 1];
            if (int(t.size()) < width) t.append(size_t(width - int(t.size())), ' ');
            joined += t;
        }
        send(lib, p, joined.c_str());
    }
}

void refresh_mh_display()
{
    lm_handle *lib = library();
    if (lib == nullptr) return;
    int lines = std::min(LM_DISPLAY_LINES, display_lines(lib));
    for (int l = 1; l <= lines; ++l) {
        char copy[LM_DISPLAY_MAX + 1];
        std::memcpy(copy, lib->display[l - 1], sizeof copy);
        // Force is needed because the text equals what is stored and would otherwise not be sent.
        update_phys_display(true, l, copy);
    }
    lib->display_refreshed = true;
}

void restore_display_text(const char saved[LM_DISPLAY_LINES][LM_DISPLAY_MAX + 1])
{
    lm_handle *lib = library();
    if (lib == nullptr) return;
    std::memcpy(lib->display, saved, sizeof lib->display);
    lib->dirty = true;
    refresh_mh_display();
}

int show_move_on_display(int, uint32_t, int, uint32_t,
                         char saved[LM_DISPLAY_LINES][LM_DISPLAY_MAX + 1])
{
    lm_handle *lib = library();
    if (lib == nullptr) return 1;
    std::memcpy(saved, lib->display, sizeof lib->display);
    // Only the stored copy is cleared; nothing is sent to the panel here.
    std::memset(lib->display, 0, sizeof lib->display);
    return 1;
}

void update_mh_display(int, uint32_t, int, uint32_t) {}

} // namespace kd::lm
