/*
 * Builds one line of advice for a serial device that could not be opened. The device's group
 * decides who may open it and whether joining that group is worth suggesting; then the device name
 * and the search for an installed udev rule choose between three endings: group only, plug in
 * again, or install the rule.
 */
#include "permission_advice.h"

#include <climits>
#include <cstdlib>
#include <grp.h>
#include <sys/stat.h>

namespace
{

// The names the packages install the rule under (zp4, the headset tool).
const char *const kRuleNames[] = {"60-t3947-serial.rules", "60-t3947-headset-serial.rules"};

// The installed rule's path, or empty.
std::string InstalledRule(const std::vector<std::string> &folders)
{
    for (const std::string &folder : folders) {
        for (const char *name : kRuleNames) {
            const std::string path = folder + "/" + name;
            struct stat st {
            };
            // The first folder with a match wins. stat follows links, so a rule masked by a link
            // to /dev/null is no regular file and does not count as installed.
            if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                return path;
        }
    }
    return "";
}

// The rule matches USB serial adapters by their kernel names; a built-in port (ttyS*) or any
// other device keeps its own rules.
bool RuleCovers(const std::string &device)
{
    char resolved[PATH_MAX];
    // Links are resolved first because the test needs the kernel name; if that fails, the name as
    // given is tested.
    const std::string path = realpath(device.c_str(), resolved) != nullptr ? resolved : device;
    // Without a slash, find_last_of gives npos, and npos + 1 wraps to 0, so the whole text is the
    // name.
    const std::string name = path.substr(path.find_last_of('/') + 1);
    return name.compare(0, 6, "ttyUSB") == 0 || name.compare(0, 6, "ttyACM") == 0;
}

} // namespace

const std::vector<std::string> &UdevRuleFolders()
{
    static const std::vector<std::string> kFolders = {"/etc/udev/rules.d", "/run/udev/rules.d",
                                                      "/usr/lib/udev/rules.d", "/lib/udev/rules.d"};
    return kFolders;
}

std::string PortPermissionAdvice(const std::string &device, const std::vector<std::string> &ruleFolders)
{
    struct stat st {
    };
    if (stat(device.c_str(), &st) != 0)
        return "";
    // Group 0 is treated like a group without an entry: joining root's group is not offered, and
    // the later texts fall back to other wording.
    const group *g = st.st_gid == 0 ? nullptr : getgrgid(st.st_gid);
    const std::string join = g == nullptr
                                 ? std::string()
                                 : "add your user to group " + std::string(g->gr_name) +
                                       " (sudo usermod -aG " + g->gr_name + " $USER, then log in again)";
    const std::string who =
        g == nullptr ? "Only root may open " + device : device + " belongs to group " + g->gr_name;
    // For a device outside the rule, installing it would change nothing, so the advice stays with
    // the group.
    if (!RuleCovers(device))
        return who + ": " + (join.empty() ? "give it to group dialout (as root)" : join) +
               "; the udev rule 60-t3947-serial.rules covers USB serial adapters (ttyUSB*, ttyACM*) only";
    const std::string rule = InstalledRule(ruleFolders);
    if (!rule.empty())
        return who + ": the udev rule " + rule +
               " is installed and applies when the adapter is plugged in: unplug it and plug it in again; "
               "not at the seat (an SSH login)? " +
               (join.empty() ? "ask for group dialout" : join);
    return who + ": " + (join.empty() ? "" : join + " or ") +
           "install the udev rule 60-t3947-serial.rules (the zp4 package does; see README)";
}
