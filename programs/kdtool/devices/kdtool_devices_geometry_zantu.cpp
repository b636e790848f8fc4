// The element geometry of a ZANTU library as lsdev --geometry prints it: the
// library daemon alone knows it, so it is asked through the library manager.
#include <chrono>
#include <thread>

#include "core/media/library_client.h"
#include "core/media/library_manager.h"
#include "core/objects/device_objects.h"
#include "programs/kdtool/devices/kdtool_devices.h"
#include "programs/kdtool/shell/kdtool_shell.h"

extern "C" {

void cvt__print_zantu_geometry(const qde_device *library)
{
    const uint32_t none = 0;
    int err = 0;
    const int h = qlm__open(library, nullptr, &none, &err);
    if (h < 0) {
        cvt__error(err, "Warning: unable to connect to kdrobotd/kdzanlibd\n");
        return;
    }
    // A daemon still attaching its library answers "in use" until it is
    // done, which takes it up to a minute.
    lm_info_block info{};
    bool got = false;
    for (int tries = 0; tries < 20; ++tries) {
        if (tries > 0) std::this_thread::sleep_for(std::chrono::seconds(3));
        got = qlm__info(h, &info, &err) != 0;
        if (got || err != LM_ERR_HANDLER_IN_USE) break;
    }
    if (!got) {
        cvt__error(err, "Warning: unable to get lib info\n");
    } else {
        cvt__print("    Element counts / addresses:\n");
        static const char *const names[] = {"mte", "se ", "iee", "dte"};
        for (int t = 0; t < 4; ++t)
            cvt__print_element_count(names[t], static_cast<int>(info.counts[t]), 1);
        cvt__print_moves_and_ops(info.moves, info.ops);
        cvt__print_barcode_reader(info.barcode_state, 5);
    }
    qlm__close(h, &err);
}

} // extern "C"
