// vdbshade submit: a scene's frames queued on a Slurm cluster as a job array,
// one array task per chunk of frames. Each task is a plain
//   vdbshade render SCENE -o PATTERN --frames LIST --skip-existing
// so that running the same batch script again renders only the frames whose
// image is not there, or was written with warnings, or before its files
// changed. A .vdb input's starter scene is made once, here, and written
// beside the batch script: every task, and every rerun, frames alike.
#include "atomic_file.h"
#include "commands.h"
#include "frames.h"
#include "grid_file.h"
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
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>

namespace vdbshade::app {

namespace {

namespace fs = std::filesystem;

int usage(const std::string& message)
{
    return usageError("submit", message);
}

/// The most tasks of a job array: Slurm's MaxArraySize is 1001 unless a
/// cluster raises it, so indices 0 to 1000.
constexpr std::size_t kMaxArrayTasks = 1001;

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

} // namespace

std::string shellLine(const std::vector<std::string>& words)
{
    std::string line;
    for (const std::string& w : words) line += (line.empty() ? "" : " ") + shellQuote(w);
    return line;
}

namespace {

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

/// The batch script of one array task per entry of @a tasks (each a list
/// of frames, as --frames takes it), each running @a render with its
/// frames appended.
std::string batchScript(const std::vector<std::string>& render, const std::vector<std::string>& tasks,
                        const std::string& description, const std::string& rerun, const std::string& note)
{
    std::ostringstream s;
    s << "#!/bin/bash\n"
      << "# Written by vdbshade submit: " << escapeControls(description) << "\n";
    if (!note.empty()) s << "# " << escapeControls(note) << "\n";
    s
      << "# Array task i renders the frames of tasks[i]. A frame whose image is there, written\n"
      << "# without a warning after its files last changed, is skipped, so the same job may run\n"
      << "# again, all of it or some tasks (with --array=3,7 in place of its --array):\n"
      << "#   " << escapeControls(rerun) << "\n"
      << "set -u\n"
      << "if [[ -z \"${SLURM_ARRAY_TASK_ID:-}\" ]]; then\n"
      << "  printf '%s\\n' " << shellQuote("vdbshade: this batch script runs as a job array: " + rerun) << " >&2\n"
      << "  exit 2\n"
      << "fi\n"
      << "tasks=(";
    for (std::size_t i = 0; i < tasks.size(); ++i) s << (i % 16 == 0 ? "\n  " : " ") << shellQuote(tasks[i]);
    s << "\n)\n"
      << "exec " << shellLine(render) << " \\\n"
      << "  --frames=\"${tasks[SLURM_ARRAY_TASK_ID]}\" --skip-existing --threads=\"${SLURM_CPUS_PER_TASK:-$(nproc)}\"\n";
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

/// Why @a frames frames in chunks of @a chunk are more array tasks than a
/// job array takes (kMaxArrayTasks), or nothing.
std::string arrayProblem(std::size_t frames, int chunk)
{
    const std::size_t tasks = (frames + std::size_t(chunk) - 1) / std::size_t(chunk);
    if (tasks <= kMaxArrayTasks) return {};
    const std::size_t least = (frames + kMaxArrayTasks - 1) / kMaxArrayTasks;
    return std::to_string(frames) + " frames in chunks of " + std::to_string(chunk) + " make " +
           std::to_string(tasks) + " array tasks; a job array takes at most " + std::to_string(kMaxArrayTasks) +
           " (Slurm's usual MaxArraySize): raise --chunk to " + std::to_string(least) +
           " or more, or queue fewer frames with --frames";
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

/// What a job renders, found and checked here, on the user's machine: a
/// mistake found by a queued task is found once per task, hours later.
struct JobFrames
{
    std::vector<int> frames;    ///< ascending
    /// Frames of the job whose files are missing or damaged now, each with
    /// why: they are queued all the same, so that running the batch script
    /// again once they are mended renders them with the same scene.
    std::vector<std::pair<int, std::string>> bad;
    std::string taskScene;     ///< the scene file that the tasks render (set once named, for a starter scene)
    std::string starterText;   ///< a .vdb input's starter scene, to write as taskScene; else empty
};

/// The frames of @a scene that @a args ask for, each frame's files checked
/// as its readers will check them; a .vdb input's starter scene made once,
/// to be written beside the batch script. Answers what is wrong, or nothing.
std::string planJobFrames(const SubmitRequest& args, const std::string& scene, JobFrames& job)
{
    const RenderRequest& render = args.render;
    std::unique_ptr<SceneSession> session;
    if (isVdbFile(scene)) {
        if (const GridFileCheck check = checkGridFilePath(scene); !check.ok()) return check.problem;
        const StarterScene starter = starterScene(scene, render.starter, {}, false);
        SceneDesc starterDesc = readScene(starter.scene, scene);
        starterDesc.framesOnDisk = starter.framesOnDisk;
        session = std::make_unique<SceneSession>(render.plugin, std::move(starterDesc), render.overrides);
        try {
            job.starterText = sceneFileText(starter);
        } catch (const SceneError& e) {
            // A name that JSON can't hold: the tasks make the starter scene
            // themselves, each of the frames on disk when it runs.
            std::fprintf(stderr, "note: %s; each task makes the starter scene of %s itself\n",
                         escapeControls(e.what()).c_str(), escapeControls(scene).c_str());
            job.taskScene = scene;
        }
    } else {
        if (const std::string bad = gridOptionsProblem(scene, render); !bad.empty())
            return bad;
        if (render.up) return "--up: chooses the up axis of a .vdb file's starter scene; a scene file has its camera";
        session = std::make_unique<SceneSession>(render.plugin, scene, render.overrides);
        session->shader();
        job.taskScene = scene;
    }
    const SceneDesc& desc = session->scene();
    const FramePlan plan = planFrames(desc.options.frame, desc.options.lastFrame, render.frames, desc.framesOnDisk);
    // Of a sequence, the frames on disk and those missing from its run: a
    // missing frame is queued too, to render once its files are there.
    std::merge(plan.frames.begin(), plan.frames.end(), plan.missing.begin(), plan.missing.end(),
               std::back_inserter(job.frames));
    if (job.frames.empty()) return plan.problem;
    for (const int f : job.frames)
        if (std::string problem = session->frameFilesProblem(f); !problem.empty()) job.bad.emplace_back(f, problem);
    return {};
}

/// A job array as it will be queued.
struct JobPlan
{
    std::string description; ///< the scene, its frames and tasks, in words
    std::string script;      ///< the batch script
    fs::path scriptFile;
    fs::path sceneFile;      ///< the starter scene to write (empty: the tasks render the input)
    std::string sceneText;
    std::string rerun;       ///< the sbatch command line that queues the job again, for the shell
    fs::path logs;
    std::vector<std::string> command; ///< the sbatch command line
};

/// The render each task of the job runs: the job's options, its scene
/// @a job.taskScene and its images @a output. Its frames, threads and
/// --skip-existing come from the batch script.
RenderRequest taskRequest(const SubmitRequest& args, const std::string& scene, const std::string& output,
                          const JobFrames& job)
{
    RenderRequest task = args.render;
    task.plugin = absolute(args.render.plugin);
    task.scene = job.taskScene;
    task.output = output;
    task.frames.reset();
    task.threads = 0;
    task.skipExisting = false;
    if (job.taskScene != scene) {
        // A starter scene written here has its grids, axis, size and look
        // in it already.
        task.resolution.reset();
        task.samples = 0;
        task.density.clear();
        task.temperature.clear();
        task.up.reset();
        task.densityScale = task.fireScale = 1.0;
        task.fireRange.reset();
        task.noColor = false;
    }
    return task;
}

JobPlan planJob(const SubmitRequest& args, const std::string& scene, const std::string& output, const fs::path& logs,
                const std::string& jobName, const std::string& name, const JobFrames& job, const std::string& sbatch)
{
    const fs::path scriptFile = logs / (name + ".sh");
    std::vector<std::string> render = taskRequest(args, scene, output, job).toArgv();
    render.insert(render.begin(), thisExecutable());
    std::vector<std::string> tasks;
    for (std::size_t i = 0; i < job.frames.size(); i += std::size_t(args.chunk)) {
        const auto from = job.frames.begin() + std::ptrdiff_t(i);
        const auto to = job.frames.begin() + std::ptrdiff_t(std::min(job.frames.size(), i + std::size_t(args.chunk)));
        tasks.push_back(frameListText(std::vector<int>(from, to)));
    }
    JobPlan plan;
    plan.logs = logs;
    plan.description = scene + ", frames " + frameListText(job.frames, kRunsShown) + " in " + std::to_string(tasks.size()) +
                       " task" + (tasks.size() == 1 ? "" : "s") + " of up to " + std::to_string(args.chunk) +
                       " frame" + (args.chunk == 1 ? "" : "s");
    plan.scriptFile = scriptFile;
    if (!job.starterText.empty()) {
        plan.sceneFile = job.taskScene;
        plan.sceneText = job.starterText;
    }
    // The job's options go on sbatch's command line, never into the script,
    // where a value could start a line: a rerun gives them again.
    std::vector<std::string> options = {"--job-name=" + jobName, "--array=0-" + std::to_string(tasks.size() - 1),
                                        "--output=" + slurmPatternEscape(logs.string()) + "/vdbshade-%A_%a.out"};
    if (!args.partition.empty()) options.push_back("--partition=" + args.partition);
    if (!args.time.empty()) options.push_back("--time=" + args.time);
    options.insert(options.end(), args.sbatchArgs.begin(), args.sbatchArgs.end());
    options.push_back(plan.scriptFile.string());
    plan.rerun = "sbatch " + shellLine(options);
    const std::string note =
        !args.dryRun ? std::string()
        : plan.sceneFile.empty()
            ? "A dry run's script: submit wrote nothing; queued, it is written as " + scriptFile.string()
            : "A dry run's script: submit wrote nothing, neither it nor the starter scene its tasks render; "
              "queued, they are written as " + scriptFile.string() + " and " + plan.sceneFile.string();
    plan.script = batchScript(render, tasks, plan.description, plan.rerun, note);
    plan.command = {sbatch.empty() ? "sbatch" : sbatch, "--parsable"};
    plan.command.insert(plan.command.end(), options.begin(), options.end());
    return plan;
}

/// The name in @a logs, without its suffix, of the batch script of the job
/// @a jobName and of the starter scene it renders (when @a starter): the
/// job's name and the time, claimed so that no other job's files have it
/// (two submits in one second get two), or for a dry run, which creates
/// nothing, as it would be. Throws FileWriteError.
std::string jobFilesName(const fs::path& logs, const std::string& jobName, bool starter, bool dryRun)
{
    const std::string name = jobName + "-" + timestamp();
    if (dryRun) return name;
    std::vector<std::string> suffixes = {".sh"};
    if (starter) suffixes.push_back(".json");
    return claimUniqueName(logs, name, suffixes);
}

/// Writes the batch script and runs sbatch; answers the exit status.
int queue(const JobPlan& plan)
{
    if (!plan.sceneFile.empty()) writeFileAtomically(plan.sceneFile, plan.sceneText.data(), plan.sceneText.size());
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
                 "  rerun:          %s\n"
                 "                  (renders only the frames without a clean image; see docs/cluster.md)\n",
                 job.c_str(), escapeControls(plan.description).c_str(), job.c_str(), job.c_str(),
                 escapeControls((plan.logs / ("vdbshade-" + job + "_<task>.out")).string()).c_str(),
                 escapeControls(plan.scriptFile.string()).c_str(), plan.rerun.c_str());
    return kExitOk;
}

/// The frames of a job queued with files missing or damaged, @a bad, each
/// with why (the first few): queued all the same, so that once the files
/// are mended the batch script run again renders these frames, with the
/// same scene as the others.
void reportBadFrames(const std::vector<std::pair<int, std::string>>& bad)
{
    if (bad.empty()) return;
    constexpr std::size_t kShown = 10;
    std::vector<int> frames;
    for (const auto& [frame, problem] : bad) frames.push_back(frame);
    std::fprintf(stderr, "vdbshade submit: the files of %zu frame%s are missing or damaged (frame%s %s): a frame "
                         "whose grids can't be read renders blank and its task exits 3; mend the files, then queue the "
                         "job again (its rerun line), which renders just those frames:\n",
                 bad.size(), bad.size() == 1 ? "" : "s", bad.size() == 1 ? "" : "s", frameListText(frames).c_str());
    for (std::size_t i = 0; i < bad.size() && i < kShown; ++i)
        std::fprintf(stderr, "  frame %d: %s\n", bad[i].first, escapeControls(bad[i].second).c_str());
    if (bad.size() > kShown) std::fprintf(stderr, "  ... and %zu more\n", bad.size() - kShown);
}

} // namespace

int submitCommand(const SubmitRequest& args)
{
    const bool builtIn = args.render.scene.empty();
    const std::string scene = absolute(builtIn ? defaultScenePath() : args.render.scene);
    // Without -o, the images that render itself names: a job writes the
    // files that the same render on the desk would.
    const std::string output = absolute(args.render.output);
    if (const std::string bad = outputProblem(output, {}); !bad.empty()) return usage(bad);
    const fs::path imageFolder = fs::path(expandOutputName(output, 1)).parent_path();
    const fs::path logs = imageFolder / "logs";
    // Named after the sequence, as its images are.
    const std::string jobName = "vdbshade-" + sequenceStem(builtIn ? std::string() : scene);

    JobFrames job;
    if (const std::string bad = planJobFrames(args, scene, job); !bad.empty()) return usage(bad);
    if (const std::string bad = outputProblem(output, job.frames); !bad.empty()) return usage(bad);
    if (const std::string bad = arrayProblem(job.frames.size(), args.chunk); !bad.empty()) return usage(bad);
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
    std::string name;
    try {
        name = jobFilesName(logs, jobName, !job.starterText.empty(), args.dryRun);
    } catch (const FileWriteError& e) {
        return usage(e.what());
    }
    if (!job.starterText.empty()) job.taskScene = (logs / (name + ".json")).string();
    const JobPlan plan = planJob(args, scene, output, logs, jobName, name, job, sbatch);
    if (args.dryRun) {
        std::fputs(plan.script.c_str(), stdout);
        std::fprintf(stderr, "vdbshade submit: dry run, nothing queued; the job would be:\n  %s\n",
                     shellLine(plan.command).c_str());
        if (!plan.sceneFile.empty())
            std::fprintf(stderr, "  with its tasks rendering the starter scene that submit writes, once queued, to %s "
                                 "(a dry run writes nothing)\n",
                         escapeControls(plan.sceneFile.string()).c_str());
    } else if (const int status = queue(plan); status != kExitOk) {
        return status;
    }
    reportBadFrames(job.bad);
    Finish finish;
    finish.damagedFrames = !job.bad.empty();
    return finishStatus(finish);
}

} // namespace vdbshade::app
