/*
 * Reports a finished run: prints its figures to stdout, completes the files it was asked to write
 * and works out the process's exit status. summarise drives this in a fixed order, because both
 * the figures and the saved state are read from the track's first instance, which is destroyed at
 * the end. The text helpers hand the run's paths to the line filler, so that a long path is not
 * cut where a line wraps. Trouble with a file goes to stderr and changes the status, but does not
 * stop the rest of the report.
 */
#include "RunTrack.h"

#include "CommandLine.h"
#include "Counted.h"
#include "StopSignals.h"

#include <cstdio>

namespace kestrune::host
{

// Options that were not given stay in the list as empty strings. An option added later that holds
// a path has to be listed here too, or a message naming it may be wrapped in the middle of the
// path.
std::vector<std::string> RunOptions::paths() const { return { module, out.toStdString(), chunksIn, chunksOut }; }

void sayError (const RunOptions& o, const std::string& message)
{
    std::fputs (standin::filledMessage ("kestrune-host run: ", message, o.paths()).c_str(), stderr);
}

namespace
{
// The column a summary line's text begins at, and goes on at when it is cut.
constexpr std::size_t fieldColumn = 18;

// "  label:          text", filled to 80 columns, the run's paths whole.
void field (const RunOptions& o, const std::string& label, const std::string& text)
{
    auto first = "  " + label + ":";
    // Pads up to the text column: "  track:" has 8 characters and gets 10 spaces. The comparison
    // comes first because the subtraction is unsigned and would wrap for a label of 16 characters
    // or more; such a label gets one space.
    first += std::string (first.size() < fieldColumn ? fieldColumn - first.size() : 1, ' ');
    std::fputs (standin::filledMessage (first, text, o.paths(), fieldColumn).c_str(), stdout);
}

std::string chunkList (const std::vector<aax::SavedChunk>& chunks)
{
    juce::StringArray parts;
    for (const auto& chunk : chunks)
        parts.add (juce::String (aax::chunkIdText (chunk.id())) + " " + juce::String ((int) chunk.data.size())
                   + " bytes");
    return parts.joinIntoString (", ").toStdString();
}

// Both values arrive as doubles, so a format must use %f forms even for whole numbers such as the
// block size. A format with one placeholder ignores b, as printf ignores surplus arguments. Text
// beyond 127 characters is cut.
std::string printed (const char* format, double a, double b = 0)
{
    char text[128];
    std::snprintf (text, sizeof text, format, a, b);
    return text;
}

// The summary's figures: what the track received and how the run went.
void printFigures (const RunOptions& o, const Track& track, const Played& played)
{
    std::string guiError;
    // Opened without a window, just to learn the GUI's size. On failure view is empty and guiError
    // supplies the text of the "view" line.
    const auto view = track.instances.front()->openGui (guiError);
    std::printf ("kestrune-host run: the plug-in through its AAX module\n");
    field (o, "track",
           o.layout.toStdString() + ", " + standin::counted ((unsigned long long) o.instances, "instance", "instances")
               + ", " + printed ("%.0f Hz, block %.0f", o.rate, o.block) + (o.vary ? " (varying)" : "")
               + (o.bypass ? ", bypassed" : ""));
    field (o, "module", standin::unbroken (track.module->path()));
    field (o, "state", describe (played.region));
    field (o, "frames played", std::to_string (played.frames));
    field (o, "late blocks",
           std::to_string (played.lateBlocks) + " of " + std::to_string (played.blocksBegun)
               + " (begun after their frames were due: the host's own misses)");
    // Frames over rate gives the seconds really played: 96000 frames at 48000 Hz of a 5 s run
    // print "2.00 of 5.00 s".
    if (played.stoppedBy != 0)
        field (o, "stopped",
               std::string ("by ") + stopSignalName (played.stoppedBy) + " after "
                   + printed ("%.2f of %.2f s", (double) played.frames / o.rate, o.seconds));
    field (o, "underruns", played.underruns.describe());
    field (o, "silent frames",
           std::to_string (played.summary.silentFrames()) + " of "
               + standin::counted (played.summary.framesCounted(), "frame", "frames") + " of the track exactly 0");
    if (view)
        field (o, "view",
               printed ("%.0f x %.0f", view->width, view->height)
                   + " (the GUI object's size; no native view to attach here)");
    else
        field (o, "view", "none (" + guiError + ")");
    // Asks the first instance only and folds repeated queries into one entry; with none left, the
    // line is omitted.
    juce::StringArray unanswered;
    for (const auto& query : track.instances.front()->controller().unanswered())
        unanswered.addIfNotAlreadyThere (juce::String (query));
    if (! unanswered.isEmpty())
        field (o, "unanswered", unanswered.joinIntoString (", ").toStdString());
    if (track.session)
        field (o, "started from", standin::unbroken (o.chunksIn) + " (" + chunkList (*track.session) + ")");
}

// The files the run writes, finished; 1 when one of them is not whole.
int finishFiles (const RunOptions& o, Track& track, const Played& played)
{
    // A failure sets this to 1 and carries on, so one bad file does not keep the others from being
    // finished or reported.
    int status = 0;
    if (std::string error; ! o.chunksOut.empty())
    {
        // The file is written only if the instance gave up its state, so error holds the reason of
        // whichever step failed first.
        if (aax::saveChunks (*track.instances.front(), track.saved, error)
            && aax::writeChunkFile (o.chunksOut, track.saved, error))
            field (o, "saved state", standin::unbroken (o.chunksOut) + " (" + chunkList (track.saved) + ")");
        else
        {
            sayError (o, "--save-chunks: " + error);
            status = 1;
        }
    }
    if (o.out.isNotEmpty())
    {
        played.summary.describeSignal (o.rate);
        if (std::string error; ! track.wav.finish (error))
        {
            sayError (o, error);
            status = 1;
        }
        else if (played.dropped == 0)
            field (o, "wrote",
                   standin::unbroken (o.out.toStdString()) + " (32-bit float, the track's channels in AAX order)");
    }
    // Counts as a failure even without --out, since the summary's own counts then lack those
    // frames. It also replaces the "wrote" line, which is printed only when nothing was dropped.
    if (played.dropped > 0)
    {
        // The audio thread found the FIFO full: this machine or its disk fell behind the track.
        const auto missed =
            std::to_string (played.dropped) + " of the track's " + std::to_string (played.frames) + " frames";
        sayError (o, o.out.isNotEmpty() ? o.out.toStdString() + " is missing " + missed
                                              + ": the recording fell behind the audio thread"
                                        : "the summary misses " + missed + ": the count fell behind the audio thread");
        status = 1;
    }
    return status;
}
}

int summarise (const RunOptions& o, Track& track, const Played& played)
{
    printFigures (o, track, played);
    const int status = finishFiles (o, track, played);
    track.instances.clear(); // in order: the serving instance clears hostLive as it goes
    // The signal outranks a file failure: a run stopped by SIGINT (2) returns 130 even if status
    // is 1.
    return played.stoppedBy != 0 ? 128 + played.stoppedBy : status;
}

} // namespace kestrune::host
