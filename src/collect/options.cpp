/*
 * Turns the argument list into an sCollectOptions in one pass. Each argument is tried as a switch,
 * then as an option with a value, then refused if it starts with a dash, and otherwise taken as
 * CONFIG. Which options go together is checked after the pass, so their order on the command line
 * does not matter. The first problem ends the parse with a message, and what was filled in by then
 * stays filled in.
 */
#include "collect/options.h"

#include <cstdlib>

#include "collect/config.h"
#include "collect/limits.h"

const char* const kCollectUsage =
    "usage: vondrel-collect [-j N] [-v] [--json] [--dry-run] [--verify] CONFIG\n"
    "       vondrel-collect [-j N] [-v] [--json] [--dry-run] [--verify] --archive DIR --channel TEXT "
    "[--channel TEXT ...]\n"
    "       vondrel-collect --status [--json] CONFIG | --archive DIR\n"
    "       vondrel-collect --report SITE CONFIG | --archive DIR\n";

namespace {

// The switches that take no value; false when `a` is none of them.
bool Switch(const std::string& a, sCollectOptions& o, bool& help) {
    if (a == "-h" || a == "--help")
        help = true;
    else if (a == "-v" || a == "--verbose")
        o.verbose = true;
    else if (a == "--json")
        o.json = true;
    else if (a == "--dry-run")
        o.dryRun = true;
    else if (a == "--status")
        o.status = true;
    else if (a == "--verify")
        o.verify = true;
    else
        return false;
    return true;
}

// The options that take the next argument as their value, from args[i]; `i`
// moves past the value.
class cValueOption {
  public:
    cValueOption(const std::vector<std::string>& args, size_t& i, std::string& problem)
        : args_(args), i_(i), problem_(problem) {}

    // False, with the problem, when the option is malformed.
    bool Take(sCollectOptions& o) {
        // Stays bound to the option's own text, even after Value has moved `i_` on to the value.
        const std::string& a = args_[i_];
        std::string v;
        if (a == "-j")
            return Value(v) && Jobs(v, o);
        if (a == "--report") {
            if (!Value(o.report))
                return false;
            // Elsewhere an empty `report` means that the option was not given, so an empty value
            // has to be refused here.
            if (o.report.empty())
                return Problem("--report needs a folder");
            return true;
        }
        if (a == "--archive")
            return Value(o.archive);
        if (!Value(v))
            return false;
        // --channel is what remains of the names TakesValue lets through; a name added there needs
        // its own branch above this one. Repeated channels add up, while a repeated --archive or
        // --report overwrites the earlier value.
        o.channels.push_back(v);  // --channel
        return true;
    }

  private:
    bool Problem(const std::string& text) {
        problem_ = text;
        return false;
    }
    bool Value(std::string& into) {
        if (i_ + 1 >= args_.size())
            return Problem(args_[i_] + " needs a value");
        // Moves the caller's loop index too, so the value is not parsed again as an argument. It
        // is taken whatever it looks like: in "-j -v" the value is "-v", which Jobs then refuses.
        into = args_[++i_];
        return true;
    }
    bool Jobs(const std::string& v, sCollectOptions& o) {
        char* end = nullptr;
        const long n = std::strtol(v.c_str(), &end, 10);
        // "4x" fails because `end` stops at the x. The empty text needs its own test, since there
        // `end` is at the terminator as well. A number too big for a long comes back as LONG_MAX
        // and fails the upper bound.
        if (v.empty() || *end != '\0' || n < 1 || n > kMaxStationsAtOnce)
            return Problem("-j takes a number of stations from 1 to " +
                           std::to_string(kMaxStationsAtOnce));
        o.jobs = static_cast<int>(n);
        return true;
    }

    const std::vector<std::string>& args_;
    size_t& i_;
    std::string& problem_;
};

bool TakesValue(const std::string& a) {
    return a == "-j" || a == "--report" || a == "--archive" || a == "--channel";
}

// The options that go together; false, with the problem, when they do not.
bool Combined(const sCollectOptions& o, std::string& problem) {
    // The first rule broken gives the message. DIR alone, for example, passes with --status or
    // --report, and otherwise fails for want of a channel.
    if (!o.config.empty() && (!o.archive.empty() || !o.channels.empty()))
        problem = "CONFIG or --archive with --channel, not both";
    else if (o.config.empty() && o.archive.empty())
        problem = "a CONFIG file or --archive DIR is needed";
    else if (o.status && !o.report.empty())
        problem = "--status or --report, not both";
    else if (!o.report.empty() && !o.channels.empty())
        problem = "--report reads the archive: no --channel";
    else if (!o.archive.empty() && o.channels.empty() && !o.status && o.report.empty())
        problem = "--archive needs at least one --channel";
    else
        return true;
    return false;
}

}  // namespace

bool ParseCollectArguments(const std::vector<std::string>& args, sCollectOptions& o,
                           std::string& problem, bool& help) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (Switch(a, o, help))
            continue;
        if (TakesValue(a)) {
            if (!cValueOption(args, i, problem).Take(o))
                return false;
        } else if (!a.empty() && a[0] == '-') {
            problem = "unknown option " + a;
            return false;
        } else if (o.config.empty()) {
            o.config = a;
        } else {
            problem = "one CONFIG only";
            return false;
        }
    }
    // A request for help needs no valid combination, but a malformed argument beside it has
    // already failed above.
    return help || Combined(o, problem);
}
