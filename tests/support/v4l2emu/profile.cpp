// SPDX-License-Identifier: GPL-3.0-or-later
// Profile and configuration files of the emulated cameras.
#include "profile.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace v4l2emu {

namespace {

// One entry of the table of formats a profile may name: loadProfile copies its fourcc and
// compressed flag, and uses its description when the profile line gives none.
struct KnownFormat {
    std::uint32_t fourcc;
    const char* description;  // what the kernel reports for it
    bool compressed;
};

// Only these four codes are accepted by a format line; any other code makes loadProfile fail with
// the list of accepted ones.
const KnownFormat kKnownFormats[] = {
    {V4L2_PIX_FMT_YUYV, "YUYV 4:2:2", false},
    {V4L2_PIX_FMT_NV12, "Y/UV 4:2:0", false},
    {V4L2_PIX_FMT_YUV420, "Planar YUV 4:2:0", false},
    {V4L2_PIX_FMT_MJPEG, "Motion-JPEG", true},
};

// Linear search; gives null for an unknown code, and so also for the 0 that fourccOf returns for
// text that is not four characters long.
const KnownFormat* knownFormat(std::uint32_t fourcc) {
    for (const auto& f : kKnownFormats)
        if (f.fourcc == fourcc)
            return &f;
    return nullptr;
}

// Accepts exactly "WxH" with both numbers above zero, e.g. "1280x720" sets w=1280 and h=720. The
// trailing %c catches extra text: "640x480p" makes sscanf return 4 and is refused, and "640*480"
// fails because x is '*'. On failure w and h are left as they were.
bool parseSize(const std::string& text, std::uint32_t& w, std::uint32_t& h) {
    unsigned a = 0, b = 0;
    char x = 0, extra = 0;
    if (std::sscanf(text.c_str(), "%u%c%u%c", &a, &x, &b, &extra) != 3 || x != 'x' || a == 0 || b == 0)
        return false;
    w = a;
    h = b;
    return true;
}

// "30" (frames per second) or "30000/1001" as the interval 1/30 or 1001/30000.
bool parseRate(const std::string& text, Fract& interval) {
    // d starts at 1 so that a bare "30", one conversion, becomes the interval 1/30.
    unsigned n = 0, d = 1;
    char slash = 0, extra = 0;
    // The fourth conversion detects trailing text: "30fps" stops after two conversions and "30/1x"
    // yields four, so both are refused.
    int got = std::sscanf(text.c_str(), "%u%c%u%c", &n, &slash, &d, &extra);
    if (!(got == 1 || (got == 3 && slash == '/')) || n == 0 || d == 0)
        return false;
    // A rate is frames per time, so the interval is its inverse: "30000/1001" gives num=1001,
    // den=30000.
    interval = {d, n};
    return true;
}

// Rate tokens: a list of rates, fastest first, or one range "HIGH-LOW".
bool parseRates(std::istringstream& in, Rates& rates) {
    std::string token;
    // Tokens are read to the end of the line. A range must stand alone: a range after discrete
    // rates, a second range or a discrete rate after a range all fail.
    while (in >> token) {
        size_t dash = token.find('-');
        if (dash != std::string::npos) {
            if (!rates.discrete.empty() || rates.continuous)
                return false;
            // The part before the dash is the high rate and so the short interval: "30-5" gives
            // shortest 1/30 and longest 1/5.
            if (!parseRate(token.substr(0, dash), rates.shortest) ||
                !parseRate(token.substr(dash + 1), rates.longest))
                return false;
            rates.continuous = true;
            continue;
        }
        if (rates.continuous)
            return false;
        Fract f;
        if (!parseRate(token, f))
            return false;
        rates.discrete.push_back(f);
    }
    // A line with no rate tokens fails, so every size carries at least one rate; defaultInterval
    // relies on this.
    return rates.continuous || !rates.discrete.empty();
}

// Returns the remainder of the line with leading blanks and tabs removed (trailing ones stay), for
// free text such as a card name that contains spaces.
std::string rest(std::istringstream& in) {
    std::string text;
    std::getline(in, text);
    size_t start = text.find_first_not_of(" \t");
    return start == std::string::npos ? std::string() : text.substr(start);
}

bool parseFault(const std::string& token, Faults& faults) {
    // Matches a "name=" prefix and reads a base-10 number after it; the digits must fill the rest
    // of the token and the value must not be negative. The size check refuses a bare
    // "unplug-after=", which strtol would read as 0.
    auto number = [&](const char* prefix, long& out) {
        size_t n = std::strlen(prefix);
        if (token.compare(0, n, prefix) != 0)
            return false;
        char* end = nullptr;
        out = std::strtol(token.c_str() + n, &end, 10);
        return end && *end == 0 && out >= 0 && token.size() > n;
    };
    if (token == "busy") {
        faults.busy = true;
        return true;
    }
    if (token == "clock-stamp") {
        faults.clockStamp = true;
        return true;
    }
    // "refuse=YUYV,MJPG" adds two fourccs and "all" sets refuseAll; each item must be four
    // characters, so an empty item between two commas fails.
    if (token.rfind("refuse=", 0) == 0) {
        std::istringstream list(token.substr(7));
        std::string item;
        while (std::getline(list, item, ',')) {
            if (item == "all") {
                faults.refuseAll = true;
                continue;
            }
            if (item.size() != 4)
                return false;
            faults.refused.push_back(fourccOf(item));
        }
        // "refuse=" with nothing after it yields no items and fails.
        return faults.refuseAll || !faults.refused.empty();
    }
    if (number("unplug-after=", faults.unplugAfter) || number("first-frame-ms=", faults.firstFrameMs))
        return true;
    // drop-every below 2 is refused, since 1 would lose every frame slot.
    return number("drop-every=", faults.dropEvery) && faults.dropEvery >= 2;
}

}  // namespace

// Packs the characters with v4l2_fourcc, the first one in the lowest byte; text of any other
// length gives 0.
std::uint32_t fourccOf(const std::string& text) {
    if (text.size() != 4)
        return 0;
    return v4l2_fourcc(text[0], text[1], text[2], text[3]);
}

// The inverse of fourccOf: bytes are unpacked lowest first, so V4L2_PIX_FMT_YUYV gives "YUYV".
std::string fourccText(std::uint32_t fourcc) {
    std::string s;
    for (int i = 0; i < 4; ++i)
        s += static_cast<char>((fourcc >> (8 * i)) & 0xff);
    return s;
}

bool loadProfile(const std::string& path, Profile& profile, std::string& error) {
    std::ifstream file(path);
    if (!file) {
        error = path + ": cannot be read";
        return false;
    }
    // Reset to defaults first, so a failed load leaves the lines read up to the error, not the
    // caller's earlier profile. Each line starts with a keyword; blank lines and a first word
    // starting with '#' are skipped.
    profile = Profile{};
    std::string line;
    int number = 0;
    auto fail = [&](const std::string& why) {
        error = path + ":" + std::to_string(number) + ": " + why;
        return false;
    };
    while (std::getline(file, line)) {
        ++number;
        std::istringstream in(line);
        std::string word;
        if (!(in >> word) || word[0] == '#')
            continue;
        if (word == "card") {
            profile.card = rest(in);
        } else if (word == "driver") {
            profile.driver = rest(in);
        } else if (word == "bus") {
            profile.bus = rest(in);
        } else if (word == "metadata") {
            profile.metadataOnly = true;
        } else if (word == "format") {
            std::string code;
            in >> code;
            const KnownFormat* known = knownFormat(fourccOf(code));
            if (!known)
                return fail("format " + code + " is not one of YUYV, NV12, YU12, MJPG");
            Format format;
            format.fourcc = known->fourcc;
            format.compressed = known->compressed;
            // Free text after the code replaces the table's description.
            format.description = rest(in);
            if (format.description.empty())
                format.description = known->description;
            profile.formats.push_back(format);
        } else if (word == "size" || word == "stepwise") {
            if (profile.formats.empty())
                return fail(word + " before any format");
            // size and stepwise lines attach to the most recent format line.
            Format& format = profile.formats.back();
            if (format.stepwise)
                return fail("a stepwise format has no other sizes");
            if (word == "size") {
                FrameSize size;
                std::string text;
                in >> text;
                if (!parseSize(text, size.width, size.height) || !parseRates(in, size.rates))
                    return fail("expected: size WxH RATE... or size WxH HIGH-LOW");
                format.sizes.push_back(size);
                continue;
            }
            if (!format.sizes.empty())
                return fail("stepwise after discrete sizes");
            std::string min, max, step;
            in >> min >> max >> step;
            StepwiseSizes& s = format.steps;
            // parseSize refuses 0, so both steps stay at least 1; ratesAt and nearestSize divide
            // by them.
            if (!parseSize(min, s.minWidth, s.minHeight) || !parseSize(max, s.maxWidth, s.maxHeight) ||
                !parseSize(step, s.stepWidth, s.stepHeight) || !parseRates(in, s.rates))
                return fail("expected: stepwise MINWxMINH MAXWxMAXH STEPWxSTEPH RATES");
            format.stepwise = true;
        } else {
            return fail("unknown word " + word);
        }
    }
    // These checks run after the last line, so their errors carry the number of the file's last
    // line.
    if (profile.card.empty())
        return fail("no card name");
    if (!profile.metadataOnly && profile.formats.empty())
        return fail("no format");
    for (const auto& f : profile.formats)
        if (!f.stepwise && f.sizes.empty())
            return fail("format " + fourccText(f.fourcc) + " has no size");
    return true;
}

bool loadConfig(const std::string& path, const std::string& profileDir, std::vector<NodeConfig>& nodes,
                std::string& error) {
    std::ifstream file(path);
    if (!file) {
        error = path + ": cannot be read";
        return false;
    }
    // Keeps the trailing slash. For a path without a slash, npos + 1 wraps to 0, so folder is
    // empty and relative profile paths are taken from the working directory.
    std::string folder = path.substr(0, path.find_last_of('/') + 1);
    // Cleared first: on an error nodes holds the lines accepted so far.
    nodes.clear();
    std::string line;
    int number = 0;
    while (std::getline(file, line)) {
        ++number;
        std::istringstream in(line);
        NodeConfig node;
        std::string profile;
        if (!(in >> node.node) || node.node[0] == '#')
            continue;
        auto fail = [&](const std::string& why) {
            error = path + ":" + std::to_string(number) + ": " + why;
            return false;
        };
        if (!(in >> profile))
            return fail("expected: NODE PROFILE [FAULT...]");
        // "laptop" becomes profileDir + "/laptop.txt", "cams/a.txt" becomes folder + "cams/a.txt",
        // and "/abs/a.txt" is used as it stands.
        if (profile.find('/') == std::string::npos)
            node.profilePath = profileDir + "/" + profile + ".txt";
        else
            node.profilePath = profile[0] == '/' ? profile : folder + profile;
        std::string token;
        while (in >> token)
            if (!parseFault(token, node.faults))
                return fail("unknown fault " + token +
                            " (busy, refuse=FOURCC[,..]|all, unplug-after=N, first-frame-ms=N, drop-every=N, "
                            "clock-stamp)");
        // The node is looked at only after its faults are parsed, so a bad fault token fails even
        // on a line whose node is absent.
        struct stat st {};
        if (stat(node.node.c_str(), &st) != 0)
            continue;  // unplugged: the node is gone
        if (!S_ISCHR(st.st_mode))
            return fail(node.node + " is not a character device node");
        // rdev is the key by which refreshConfig stores the device and openEmulated matches any
        // opened path to it.
        node.rdev = st.st_rdev;
        // The profile is read only for present nodes.
        if (!loadProfile(node.profilePath, node.profile, error))
            return false;
        nodes.push_back(std::move(node));
    }
    return true;
}

}  // namespace v4l2emu
