/* The wizard on the terminal: a page prints its texts and choices and
 * reads one line at a time; b, n and f are Back, Next and Finish as the
 * page offers them. The end of the input leaves the wizard where it is. */
#include "install/kdcfg/internal/kdcfg_internal.h"
#include "install/kdcfg/kdcfg.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace kd::cfg
{

namespace
{

// Runs a line-driven wizard over up to four pages and applies the user's choices to the service
// record and the install configuration. run_pages is the loop: it shows the page, reads a line,
// and either hands it to handle or moves on. Moving goes through kill_active, which applies the
// old page's pending changes and may refuse, and then through activate, which loads the new page's
// state and works out its buttons. Start-up and logon choices reach the service at that moment,
// whereas ticking a SCSI device binds or restores it at once.
const char kSupport[] = "https://support.tervane.example/";

// The values are both the page order and the indexes into kTitles and Wizard::included, so a new
// page goes before PAGES, which is the count, and needs an entry in both.
enum Page { WELCOME, STARTUP, LOGON, SCSI, PAGES };
const char *const kTitles[PAGES] = {"Welcome", "Keldrin Service Startup", "Keldrin Service Logon",
                                    "SCSI Devices"};

const char kStartupHelp[] = "Select how the Keldrin service should be started. Normally, you will "
                            "choose Automatic to have it started "
                            "automatically at system startup. You may select Manual to allow the "
                            "service to be started on demand. Select "
                            "Disabled if you wish to disable Keldrin.";
// Indexed by chosen - START_AUTOMATIC, so the order has to stay automatic, manual, disabled.
const char *const kStartupState[] = {
    "The Keldrin service is started automatically when the machine is booted.",
    "The Keldrin service must be started manually by a member of the "
    "Administrators group.",
    "The Keldrin service is disabled."};
const char kLogonHelp[] = "You may specify that the Keldrin service log on as the system account "
                          "or another account that you identify "
                          "below. The account you choose must belong to the Backup Operators "
                          "group, must not be required to change "
                          "password at logon, must have a password that never expires, and must "
                          "have the following rights: back up "
                          "files and directories, restore files and directories, log on as a "
                          "service, act as part of the operating "
                          "system, increase quotas, replace a process level token.";
const char kLogonSystem[] =
    "The Keldrin service logs on as the Local System account (an administrative account).";
const char kLogonAccount[] = "The Keldrin service logs on as the account you specify.";
const char kScsiHelp[] = "This page shows the SCSI tape and library devices that are active on "
                         "your system. Checked devices are "
                         "assigned to the KDN device driver. To assign or remove a device from the "
                         "KDN device driver, simply click its "
                         "checkbox.";

// Holds the caller's WizardRun by reference, so that object must outlive the wizard. The other
// members are the state of the pages between two input lines.
struct Wizard {
    WizardRun &run;
    bool included[PAGES];
    // Valid only while the matching offer flag is set: update_buttons clears the flags but leaves
    // old page numbers here.
    int back = -1, next = -1;
    bool offer_back = false, offer_next = false, offer_finish = false;
    // Start-up page.
    int chosen = 0;
    // Set by a change of choice and not cleared by changing back: with 2 loaded, "m" and then "a"
    // end at 2 again, but SetStartType(2) is still called on leaving.
    bool startup_modified = false;
    // Logon page.
    bool system_account = true, logon_modified = false;
    std::string account;
    // Generation of the device list last put on the page; -1 until the SCSI page is first opened,
    // which is what makes activate refresh the list.
    int shown_generation = -1;

    // The initializer order must match enum Page, since included is indexed by page number.
    explicit Wizard(WizardRun &r) : run(r), included{r.welcome, r.startup, r.logon, r.scsi} {}

    CServiceRecord &record() { return run.service->record; }

    // Finds the nearest included page on either side and skips the others. With only WELCOME and
    // SCSI included, Next on page 0 passes 1 and 2 and gives 3; on page 3 nothing follows, so
    // Finish is offered in place of Next.
    void update_buttons(int page)
    {
        offer_back = offer_next = offer_finish = false;
        for (int p = page - 1; p >= 0; --p)
            if (included[p]) {
                back = p;
                offer_back = true;
                break;
            }
        for (int p = page + 1; p < PAGES; ++p)
            if (included[p]) {
                next = p;
                offer_next = true;
                break;
            }
        offer_finish = !offer_next;
    }

    // Queries the service configuration only if the record has not read it yet, then takes the
    // start type as the marked choice.
    void load_startup()
    {
        if (!record().config_read) record().QueryConfig();
        chosen = record().start_type;
    }

    void load_logon()
    {
        account = record().LogonName();
        // The system account is represented by an empty name, here and in the configuration, so
        // its literal name is turned into that form before system_account is derived from it.
        if (account == "LocalSystem") {
            account.clear();
            run.config->logon_account.clear();
        }
        system_account = account.empty();
    }

    // Draws the page from the current state and changes none of it. The loop calls it before each
    // read, so a refused move or an ignored line simply shows the page again.
    void show(int page)
    {
        std::cout << "\nKeldrin Configuration - " << kTitles[page] << "\n\n";
        switch (page) {
        case WELCOME:
            std::cout
                << "Welcome to the Keldrin configuration program. This program will prompt you for "
                   "information it needs to configure your Windows machine for use with "
                   "Keldrin.\n\n"
                   "Tervane recommends that you exit all programs and save all files before "
                   "continuing "
                   "with configuration setup.\n\nIf you have any questions please contact Tervane "
                   "Technical Support:\n\n"
                << kSupport << "\n";
            break;
        case STARTUP:
            std::cout << kStartupHelp << "\n\nService Startup:\n";
            // The letter lookup subtracts 2 and so depends on START_AUTOMATIC being 2, with the
            // other two types following it: 2 gives 'a', 3 gives 'm', 4 gives 'd'.
            for (int t = START_AUTOMATIC; t <= START_DISABLED; ++t)
                std::cout << "  (" << (chosen == t ? '*' : ' ') << ") ["
                          << "amd"[t - 2] << "] "
                          << (t == START_AUTOMATIC ? "Automatic"
                              : t == START_MANUAL  ? "Manual"
                                                   : "Disabled")
                          << "\n";
            // A start type outside the three leaves every row unmarked and must not index
            // kStartupState, so no sentence is printed for it.
            if (chosen >= START_AUTOMATIC && chosen <= START_DISABLED)
                std::cout << "\n" << kStartupState[chosen - START_AUTOMATIC] << "\n";
            break;
        case LOGON:
            std::cout << kLogonHelp << "\n\nService Logged On As:\n"
                      << "  (" << (system_account ? '*' : ' ') << ") [s] System Account\n"
                      << "  (" << (system_account ? ' ' : '*') << ") [t] This Account: " << account
                      << "\n"
                      << "      [u NAME] the account\n\n"
                      << (system_account ? kLogonSystem : kLogonAccount) << "\n";
            break;
        case SCSI: {
            CScsiDeviceList &list = run.config->devices;
            std::cout << kScsiHelp << "\n(Type a row's number to tick or untick its box.)\n\n";
            std::printf("     %-32s %-12s %s\n", "Device", "Location", "KDN Name");
            // The rows use printf for their column widths while the rest of the page uses cout;
            // flushing at both ends of the table keeps the two outputs in order.
            std::fflush(stdout);
            for (size_t i = 0; i < list.devices.size(); ++i) {
                const CScsiDevice &d = list.devices[i];
                std::string name = d.device_name.empty() ? "" : "//./" + d.device_name;
                // Rows are numbered from 1 as the user types them; toggle takes the 1 off again.
                std::printf("%2zu [%c] %-32s %-12s %s\n", i + 1, d.bound() ? 'x' : ' ',
                            d.description.c_str(), d.location.c_str(), name.c_str());
            }
            std::fflush(stdout);
            break;
        }
        default:
            break;
        }
        std::cout << "\n";
        if (offer_back) std::cout << "[b] Back  ";
        if (offer_next) std::cout << "[n] Next  ";
        if (offer_finish) std::cout << "[f] Finish";
        std::cout << "\n> " << std::flush;
    }

    // Applies what the page changed; false keeps the page.
    bool kill_active(int page)
    {
        // The flag is cleared only after success, so a failed change stays pending and is tried
        // again at the next attempt to leave.
        if (page == STARTUP && startup_modified) {
            if (!record().SetStartType(chosen)) {
                record().error.ReportError();
                return false;
            }
            startup_modified = false;
        }
        if (page == LOGON) {
            // Checked even when nothing was modified. A bare "u" gets here with an empty name and
            // keeps the user on the page.
            if (!system_account && account.empty()) {
                message("User not supplied");
                return false;
            }
            if (logon_modified) {
                // A null pointer selects the system account; otherwise the typed name is passed.
                bool ok = system_account ? record().SetLogon(nullptr) : record().SetLogon(&account);
                if (!ok) {
                    record().error.ReportError();
                    return false;
                }
                // The configuration takes the name as the record holds it after SetLogon, not the
                // typed text, and again stores the system account as an empty string.
                run.config->logon_account = system_account ? "" : record().logon_account;
                if (run.config->logon_account == "LocalSystem") run.config->logon_account.clear();
            }
        }
        return true;
    }

    // Must run after kill_active has accepted the move, because loading replaces the page's
    // unsaved choice with what the record holds.
    void activate(int page)
    {
        if (page == STARTUP) load_startup();
        if (page == LOGON) load_logon();
        // Only the first visit refreshes here; later visits show the list left by that refresh or
        // by the last toggle.
        if (page == SCSI && shown_generation < 0) run.config->devices.Refresh();
        if (page == SCSI) shown_generation = run.config->devices.generation;
        update_buttons(page);
    }

    void toggle(size_t row)
    {
        CScsiDeviceList &list = run.config->devices;
        // Rejects 0 and numbers past the end before row - 1 is used as an index.
        if (row < 1 || row > list.devices.size()) return;
        CScsiDevice &d = list.devices[row - 1];
        int code = 0;
        // A bound device goes back to its former driver, a free one is bound; a failure is
        // reported but does not stop the refresh.
        if (!(d.bound() ? d.Restore(&code) : d.Bind(&code))) message(binding_failure_text(code));
        // Refresh may rebuild the vector, so d must not be used from here on.
        list.Refresh();
        shown_generation = list.generation;
    }

    // Receives the lines that run_pages did not take as an offered b, n or f; input that fits
    // nothing on the page is ignored.
    void handle(int page, const std::string &line)
    {
        if (page == STARTUP && line.size() == 1) {
            int t = line == "a"   ? START_AUTOMATIC
                    : line == "m" ? START_MANUAL
                    : line == "d" ? START_DISABLED
                                  : 0;
            if (t != 0 && t != chosen) {
                chosen = t;
                startup_modified = true;
            }
        } else if (page == LOGON) {
            if (line == "s") {
                system_account = true;
                account.clear();
                run.config->logon_account.clear();
                logon_modified = true;
            } else if (line == "t" && system_account) {
                system_account = false;
                account = "LocalSystem";
                run.config->logon_account = account;
                logon_modified = true;
            } else if (line.compare(0, 1, "u") == 0 && (line.size() == 1 || line[1] == ' ')) {
                size_t b = line.find_first_not_of(' ', 1);
                account = b == std::string::npos ? "" : line.substr(b);
                system_account = false;
                logon_modified = true;
            }
        } else if (page == SCSI) {
            char *end = nullptr;
            unsigned long row = std::strtoul(line.c_str(), &end, 10);
            // The whole line has to be a number: "2" toggles row 2, "2x" stops at the x and is
            // ignored. The empty line is excluded because strtoul would also end at its
            // terminator.
            if (!line.empty() && end != nullptr && *end == '\0') toggle(row);
        }
    }

    void run_pages()
    {
        int page = WELCOME;
        activate(page);
        for (;;) {
            show(page);
            std::string line;
            // End of input returns without kill_active, so pending start-up or logon changes are
            // not applied.
            if (!std::getline(std::cin, line)) {
                std::cout << "\n";
                return;
            }
            // Trailing blanks and the carriage return of a CRLF line would otherwise keep "n\r"
            // from matching "n".
            while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
                line.pop_back();
            int target = -1;
            if (line == "b" && offer_back)
                target = back;
            else if (line == "n" && offer_next)
                target = next;
            else if (line == "f" && offer_finish) {
                if (kill_active(page)) return;
                continue;
            } else {
                handle(page, line);
                continue;
            }
            // Back applies the page's changes just as Next does; on refusal the page and its
            // pending choice stay.
            if (!kill_active(page)) continue;
            page = target;
            activate(page);
        }
    }
};

} // namespace

// Returns once Finish is accepted or the input ends. There is no result to tell the two apart; the
// effects are in the service record and configuration that run points to.
void run_wizard(WizardRun &run)
{
    Wizard w(run);
    w.run_pages();
}

} // namespace kd::cfg
