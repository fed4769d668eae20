// vdbshade submit: a scene's frames queued on a Slurm cluster as a job array,
// one array task per chunk of frames. Each task is a plain
//   vdbshade render SCENE -o PATTERN --frames A-B --skip-existing
// so that resubmitting the same command renders only what is missing.
#include "atomic_file.h"
#include "commands.h"
#include "frames.h"
#include "plugin_nodes.h"
#include "plugin_path.h"
#include "render_setup.h"
#include "session.h"
#include "starter_scene.h"
#include "terminal_text.h"
#include "vdb_inspect.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>

namespace vdbshade::app {

namespace {

namespace fs = std::filesystem;

int usage(const std::string& message)
{
    return usageError("submit", message);
}

/// @a text as one word of the shell, whatever it holds: single-quoted, with
/// each single quote written as '\''; text holding a control character (a
/// newline in a folder's name) or bytes that are not UTF-8 in bash's $'...'
/// form with every such byte written out, so that no value starts a line of
/// the batch script or acts on the terminal that shows the command.
std::string shellQuote(const std::string& text)
{
    const bool controls = !isUtf8(text) || std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
    if (!controls) {
        std::string quoted = "'";
        for (char c : text) {
            if (c == '\'') quoted += "'\\''";
            else quoted += c;
        }
        return quoted + "'";
    }
    static const char kHex[] = "0123456789abcdef";
    std::string quoted = "$'";
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\'' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (u < 0x20 || u >= 0x7f) {
            quoted += "\\x";
            quoted += kHex[u >> 4];
            quoted += kHex[u & 0xf];
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

std::string shellLine(const std::vector<std::string>& words)
{
    std::string line;
    for (const std::string& w : words) line += (line.empty() ? "" : " ") + shellQuote(w);
    return line;
}

/// The full path of @a program on PATH, or empty.
std::string findOnPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const fs::path candidate = fs::path(dir.empty() ? "." : dir) / program;
        if (::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate)) return candidate.string();
    }
    return {};
}

std::string thisExecutable()
{
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("vdbshade") : exe.string();
}

std::string absolute(const std::string& path)
{
    return fs::absolute(path).lexically_normal().string();
}

/// The grid files that the readers of @a session's scene need at @a frame
/// and that are not there, one line each.
std::string missingGridFiles(SceneSession& session, int frame)
{
    std::string missing;
    setReaderFrames(session.universe(), frame);
    for (const Node* node : session.universe().nodes()) {
        if (!nodes::isGridReader(host::nodeTypeOf(node).name)) continue;
        const std::string file = nodes::readerGrid(node).file;
        if (!fs::is_regular_file(file))
            missing += "\n  frame " + std::to_string(frame) + ", node '" + escapeControls(host::nodeName(node)) +
                       "': " + escapeControls(file);
    }
    return missing;
}

/// The batch script of one array task per @a chunk frames of @a first to
/// @a last, each running @a render with the task's frames appended.
std::string batchScript(const std::vector<std::string>& render, int first, int last, int chunk,
                        const std::string& description)
{
    std::ostringstream s;
    s << "#!/bin/bash\n"
      << "# Written by vdbshade submit: " << escapeControls(description) << "\n"
      << "# Array task i renders frames first + i*chunk to first + i*chunk + chunk - 1; frames whose\n"
      << "# image is already there are skipped, so the same script may run again.\n"
      << "set -u\n"
      << "first=" << first << " last=" << last << " chunk=" << chunk << "\n"
      << "from=$(( first + SLURM_ARRAY_TASK_ID * chunk ))\n"
      << "to=$(( from + chunk - 1 ))\n"
      << "if (( to > last )); then to=$last; fi\n"
      << "exec " << shellLine(render) << " \\\n"
      << "  --frames=\"$from-$to\" --skip-existing --threads=\"${SLURM_CPUS_PER_TASK:-$(nproc)}\"\n";
    return s.str();
}

/// Runs @a argv (argv[0] a full path) and collects what it prints on
/// standard output; its standard error goes to ours. Answers its exit
/// status, or -1 when it could not run.
int runCapturing(const std::vector<std::string>& argv, std::string& out)
{
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        std::fprintf(stderr, "vdbshade submit: cannot run %s: %s\n", argv[0].c_str(), std::strerror(errno));
        ::_exit(127);
    }
    ::close(fds[1]);
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0) out.append(buffer, std::size_t(n));
        else if (n == 0 || errno != EINTR) break;
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string timestamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

/// Slurm reads '%' in an --output path as a pattern; "%%" is a '%'.
std::string slurmPatternEscape(const std::string& path)
{
    std::string escaped;
    for (char c : path) escaped += c == '%' ? std::string("%%") : std::string(1, c);
    return escaped;
}

} // namespace

namespace {

/// The frames of @a scene, checked here, on the user's machine: a mistake
/// found by a queued task is found once per task, hours later. Answers what
/// is wrong, or nothing.
std::string checkScene(const SubmitArgs& args, const std::string& scene, std::vector<int>& frames)
{
    if (isVdbFile(scene)) {
        // A volume file is rendered as it is (render makes its starter
        // scene, of the frames of its sequence on disk); only its presence
        // can be checked here.
        if (!fs::is_regular_file(scene)) return scene + ": no such file";
        // Grids named on the command line are checked here, not by each task.
        if (!args.density.empty() || !args.temperature.empty()) {
            StarterSettings settings;
            settings.density = args.density;
            settings.temperature = args.temperature;
            makeStarterScene(scene, settings, ".", false);
        }
        const FileSequence seq = findSequence(scene);
        if (seq.isSequence()) {
            for (long f = seq.frames.front(); f <= seq.frames.back(); ++f) frames.push_back(int(f));
        } else {
            frames.push_back(1);
        }
        return readFramesOption(args.frames, frames);
    }
    if (const std::string bad = gridOptionsProblem(scene, args.density, args.temperature); !bad.empty()) return bad;
    SceneSession session(args.plugin, scene, args.overrides);
    session.shader();
    for (long f = session.scene().options.frame; f <= session.scene().options.lastFrame; ++f)
        frames.push_back(int(f));
    if (std::string bad = readFramesOption(args.frames, frames); !bad.empty()) return bad;
    const std::string missing = missingGridFiles(session, frames.front()) + missingGridFiles(session, frames.back());
    if (!missing.empty()) return scene + ": grid files not found:" + missing;
    return {};
}

/// A job array as it will be queued.
struct JobPlan
{
    std::string description; ///< the scene, its frames and tasks, in words
    std::string script;      ///< the batch script
    fs::path scriptFile;
    fs::path logs;
    std::vector<std::string> command; ///< the sbatch command line
};

JobPlan planJob(const SubmitArgs& args, const std::string& scene, const std::string& output, const std::string& stem,
                const fs::path& logs, const std::vector<int>& frames, const std::string& sbatch)
{
    std::vector<std::string> render = {thisExecutable(), "--plugin", absolute(args.plugin), "render", scene,
                                       "-o", output};
    for (const std::string& o : args.overrides) render.push_back("--set=" + o);
    if (args.floatExr) render.push_back("--float");
    if (args.noLimits) render.push_back("--no-limits");
    if (!args.density.empty()) render.push_back("--density=" + args.density);
    if (!args.temperature.empty()) render.push_back("--temperature=" + args.temperature);
    const int first = frames.front(), last = frames.back();
    const long tasks = (long(last) - first) / args.chunk + 1;
    JobPlan plan;
    plan.logs = logs;
    plan.description = scene + ", frames " + std::to_string(first) + "-" + std::to_string(last) + " in " +
                       std::to_string(tasks) + " task" + (tasks == 1 ? "" : "s") + " of up to " +
                       std::to_string(args.chunk) + " frame" + (args.chunk == 1 ? "" : "s");
    plan.script = batchScript(render, first, last, args.chunk, plan.description);
    plan.scriptFile = logs / ("vdbshade-" + stem + "-" + timestamp() + ".sh");
    plan.command = {sbatch.empty() ? "sbatch" : sbatch, "--parsable", "--job-name=vdbshade-" + stem,
                    "--array=0-" + std::to_string(tasks - 1),
                    "--output=" + slurmPatternEscape(logs.string()) + "/vdbshade-%A_%a.out"};
    if (!args.partition.empty()) plan.command.push_back("--partition=" + args.partition);
    if (!args.time.empty()) plan.command.push_back("--time=" + args.time);
    plan.command.insert(plan.command.end(), args.sbatchArgs.begin(), args.sbatchArgs.end());
    plan.command.push_back(plan.scriptFile.string());
    return plan;
}

/// Writes the batch script and runs sbatch; answers the exit status.
int queue(const JobPlan& plan)
{
    writeFileAtomically(plan.scriptFile, plan.script.data(), plan.script.size());
    std::string out;
    const int status = runCapturing(plan.command, out);
    if (status != 0) {
        std::fprintf(stderr, "vdbshade submit: sbatch failed (%s); nothing was queued\n",
                     status < 0 ? "it could not run" : ("exit status " + std::to_string(status)).c_str());
        return kExitFailed;
    }
    // --parsable prints "JOBID" or "JOBID;CLUSTER".
    const std::string job = out.substr(0, out.find_first_of(";\n"));
    if (job.empty() || job.find_first_not_of("0123456789") != std::string::npos) {
        std::fprintf(stderr, "vdbshade submit: sbatch exited 0 but gave no job id (it printed \"%s\"); "
                             "whether the job is queued is unknown: look with squeue\n",
                     escapeControls(shortened(out)).c_str());
        return kExitFailed;
    }
    std::printf("%s\n", job.c_str());
    std::fprintf(stderr,
                 "vdbshade submit: job %s queued: %s\n"
                 "  follow it:      squeue -j %s\n"
                 "  once done:      sacct -j %s --format=JobID,State,ExitCode,Elapsed\n"
                 "  task logs:      %s\n"
                 "  batch script:   %s\n"
                 "  frames missing: run the same command again; images already written are skipped\n",
                 job.c_str(), escapeControls(plan.description).c_str(), job.c_str(), job.c_str(),
                 escapeControls((plan.logs / ("vdbshade-" + job + "_<task>.out")).string()).c_str(),
                 escapeControls(plan.scriptFile.string()).c_str());
    return kExitOk;
}

} // namespace

int submitCommand(const SubmitArgs& args)
{
    const bool builtIn = args.scene.empty();
    const std::string scene = absolute(builtIn ? defaultScenePath() : args.scene);
    if (args.chunk < 1) return usage("--chunk must be 1 or more");
    std::vector<int> frames;
    if (const std::string bad = checkScene(args, scene, frames); !bad.empty()) return usage(bad);

    // Without -o, the images that render itself names: a job writes the
    // files that the same render on the desk would.
    const std::string output = absolute(args.output.empty() ? defaultOutputName(args.scene) : args.output);
    if (const std::string bad = outputProblem(output, frames); !bad.empty()) return usage(bad);
    const std::string stem = builtIn ? "demo" : fs::path(scene).stem().string();
    const fs::path imageFolder = fs::path(expandOutputName(output, frames.front())).parent_path();
    const fs::path logs = imageFolder / "logs";
    // A dry run creates nothing: it only says whether the folders could be.
    for (const fs::path& folder : {imageFolder, logs}) {
        const std::string problem = args.dryRun ? folderWritingProblem(folder) : prepareFolderForWriting(folder);
        if (!problem.empty()) return usage(problem);
    }

    std::string sbatch;
    if (!args.dryRun) {
        sbatch = findOnPath("sbatch");
        if (sbatch.empty())
            return usage("sbatch not found on PATH: submit needs a Slurm client (see docs/cluster.md); "
                         "--dry-run prints the batch script without it");
    }
    const JobPlan plan = planJob(args, scene, output, stem, logs, frames, sbatch);
    if (!args.dryRun) return queue(plan);
    std::fputs(plan.script.c_str(), stdout);
    std::fprintf(stderr, "vdbshade submit: dry run, nothing queued; the job would be:\n  %s\n",
                 shellLine(plan.command).c_str());
    return kExitOk;
}

} // namespace vdbshade::app
