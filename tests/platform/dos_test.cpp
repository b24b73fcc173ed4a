// dos.library: opening it, processes from tag lists (entry arguments, user
// data, streams and their closing), address reuse, Delay, streams, failure
// injection and misuse reports.

#include "platform_test.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

using ptest::dos;
using ptest::exec;

namespace {

TEST(DosLibrary, OpensAndGivesItsMainInterface)
{
    struct Library *base = exec()->OpenLibrary("dos.library", 0);
    ASSERT_NE(base, nullptr);
    EXPECT_STREQ(base->lib_Node.ln_Name, "dos.library");
    auto *idos = reinterpret_cast<struct DOSIFace *>(exec()->GetInterface(base, "main", 1, nullptr));
    ASSERT_NE(idos, nullptr);
    // The interface points back at the library it was obtained from, so a caller holding just the
    // interface can still reach the base.
    EXPECT_EQ(idos->Data.LibBase, base);
    EXPECT_NE(idos->CreateNewProcTags, nullptr);
    // Each of these four calls changes one thing from a call that succeeded above: the interface
    // name, the interface version, the library name, the library version. A null result can
    // therefore be put down to that one difference.
    EXPECT_EQ(exec()->GetInterface(base, "other", 1, nullptr), nullptr);
    EXPECT_EQ(exec()->GetInterface(base, "main", 2, nullptr), nullptr);
    EXPECT_EQ(exec()->OpenLibrary("intuition.library", 0), nullptr);
    EXPECT_EQ(exec()->OpenLibrary("dos.library", 1000), nullptr);
}

TEST(DosLibrary, OpenLibraryAndGetInterfaceFailOnTheArmedCall)
{
    // Armed with 1, the very next call of the service fails and the one after it succeeds, so the
    // failure is spent once it has been delivered. The second, successful open is also what gives
    // GetInterface a real base to fail on.
    platform_fail_call(PS_OpenLibrary, 1);
    EXPECT_EQ(exec()->OpenLibrary("dos.library", 0), nullptr);
    struct Library *base = exec()->OpenLibrary("dos.library", 0);
    ASSERT_NE(base, nullptr);
    platform_fail_call(PS_GetInterface, 1);
    EXPECT_EQ(exec()->GetInterface(base, "main", 1, nullptr), nullptr);
    EXPECT_NE(exec()->GetInterface(base, "main", 1, nullptr), nullptr);
}

TEST(ExecBase, ReadableFromAnyThreadBeforeAnythingElse)
{
    struct ExecIFace *seen = nullptr;
    std::thread t([&] { seen = (struct ExecIFace *)AbsExecBase->MainInterface; });
    t.join();
    EXPECT_NE(seen, nullptr);
    EXPECT_EQ(seen->Data.LibBase, &AbsExecBase->LibNode);
    EXPECT_EQ(platform_live(PO_Process), 0u);
}

// What a process saw, filled in by its entry code.
struct Seen {
    // Stored last by record_entry, so whoever reads true may also read the plain fields that were
    // filled in before it.
    std::atomic<bool> ran{false};
    std::string args;
    // Starts at -1 because 0 is the length a process without arguments reports; a process that
    // never ran cannot pass for one with empty arguments.
    int32 length = -1;
    APTR execbase = nullptr;
    struct Task *self = nullptr;
    APTR user_data = nullptr;
    BPTR in = 0, out = 0, err = 0;
    // The one field that goes into the process instead of coming out: the test sets it before
    // creation, and null means nothing is written.
    const char *write_text = nullptr;
};

// Finds its Seen through the task's user data and uses it unchecked, so a creation with this entry
// must pass NP_UserData. The Seen has to outlive the process, which is why the tests wait for
// processes to end before it goes out of scope.
int32 record_entry(STRPTR args, int32 length, APTR execbase)
{
    struct Task *me = exec()->FindTask(nullptr);
    Seen *seen = static_cast<Seen *>(me->tc_UserData);
    // A null pointer is recorded as a visible text, so it stays distinct from the empty string the
    // tests expect.
    seen->args = args ? args : "(null)";
    seen->length = length;
    seen->execbase = execbase;
    seen->self = me;
    seen->user_data = me->tc_UserData;
    seen->in = dos()->Input();
    seen->out = dos()->Output();
    seen->err = dos()->ErrorOutput();
    // The text has to go out while the process is still running, since its output stream may be
    // closed when it ends.
    if (seen->write_text)
        dos()->FPuts(seen->out, seen->write_text);
    seen->ran = true;
    return 0;
}

TEST(Process, RunsItsEntryWithArgumentsUserDataAndStreams)
{
    Seen seen;
    BPTR in = dos()->Input(), out = dos()->Output(), err = dos()->ErrorOutput();
    struct Process *p = dos()->CreateNewProcTags(
        NP_Entry, (Tag)record_entry, NP_Child, (Tag)TRUE, NP_UserData, (Tag)&seen, NP_Input,
        (Tag)in, NP_Output, (Tag)out, NP_Error, (Tag)err, NP_CloseInput, (Tag)FALSE,
        NP_CloseOutput, (Tag)FALSE, NP_CloseError, (Tag)FALSE, TAG_DONE);
    ASSERT_NE(p, nullptr);
    platform_wait_processes_ended();
    ASSERT_TRUE(seen.ran.load());
    EXPECT_EQ(seen.self, &p->pr_Task);  // a Process begins with its Task
    EXPECT_EQ(seen.user_data, &seen);
    EXPECT_EQ(seen.args, "");
    EXPECT_EQ(seen.length, 0);
    EXPECT_EQ(seen.execbase, AbsExecBase);
    EXPECT_EQ(seen.in, in);
    EXPECT_EQ(seen.out, out);
    EXPECT_EQ(seen.err, err);
    EXPECT_TRUE(platform_stream_is_open(in));
    EXPECT_TRUE(platform_stream_is_open(out));
    EXPECT_TRUE(platform_stream_is_open(err));
    EXPECT_EQ(platform_live(PO_Process), 0u);
}

// If the tag value lost its upper half on the way, record_entry would write through a wrong
// pointer and seen would keep its initial values.
TEST(Process, UserDataKeepsAllPointerBits)
{
    Seen seen;
    // A pointer-wide tag value: on a 64-bit host the high half matters.
    struct Process *p = dos()->CreateNewProcTags(NP_Entry, (Tag)record_entry, NP_UserData,
                                                 (Tag)&seen, TAG_DONE);
    ASSERT_NE(p, nullptr);
    platform_wait_processes_ended();
    EXPECT_EQ(seen.user_data, &seen);
    // Streams not given are the creator's, and are not closed.
    EXPECT_EQ(seen.out, dos()->Output());
    EXPECT_TRUE(platform_stream_is_open(dos()->Output()));
}

// Gives each test a temporary file of its own, already open as a dos stream. The fixture does not
// close that stream: either the process does so when it ends or the test does it itself.
class ProcessStreams : public ::testing::Test {
protected:
    void SetUp() override
    {
        snprintf(path, sizeof path, "/tmp/platform-dos-%d-XXXXXX", (int)getpid());
        // mkstemp replaces the X characters in path with a unique name and creates the file. The
        // host descriptor is not needed beyond that, so it is closed and the file is opened again
        // through dos.
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        file = dos()->Open(path, MODE_NEWFILE);
        ASSERT_NE(file, 0);
    }
    void TearDown() override { unlink(path); }
    // Reads the file back through the host's stdio, independently of the dos calls under test.
    // Both tests call it once the dos stream is closed, and it returns at most 255 bytes.
    std::string contents()
    {
        FILE *f = fopen(path, "r");
        char buf[256] = {};
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        return std::string(buf, n);
    }
    char path[64];
    BPTR file = 0;
};

TEST_F(ProcessStreams, AGivenStreamIsClosedAtTheEndByDefault)
{
    Seen seen;
    seen.write_text = "from the process\n";
    ASSERT_NE(dos()->CreateNewProcTags(NP_Entry, (Tag)record_entry, NP_UserData, (Tag)&seen,
                                       NP_Output, (Tag)file, TAG_DONE),
              nullptr);
    platform_wait_processes_ended();
    // The process got the very handle it was given, not a duplicate, so asking about file below
    // tells what happened to the stream the process used.
    EXPECT_EQ(seen.out, file);
    EXPECT_FALSE(platform_stream_is_open(file));
    EXPECT_EQ(contents(), "from the process\n");
}

TEST_F(ProcessStreams, AGivenStreamStaysOpenWithCloseZero)
{
    Seen seen;
    seen.write_text = "one\n";
    ASSERT_NE(dos()->CreateNewProcTags(NP_Entry, (Tag)record_entry, NP_UserData, (Tag)&seen,
                                       NP_Output, (Tag)file, NP_CloseOutput, (Tag)0, TAG_DONE),
              nullptr);
    platform_wait_processes_ended();
    EXPECT_TRUE(platform_stream_is_open(file));
    // FPuts reports success as 0 while Write returns the number of bytes written, 6 for the five
    // letters and the newline. The final contents show that these writes continue after the
    // process's own line.
    EXPECT_EQ(dos()->FPuts(file, "two\n"), 0);
    EXPECT_EQ(dos()->Write(file, "three\n", 6), 6);
    dos()->Close(file);
    EXPECT_EQ(contents(), "one\ntwo\nthree\n");
}

TEST(Process, TagListFormAndManyProcessesAllEnd)
{
    const int n = (int)gthr_test::scaled(40, 4);
    // Sized once and never grown, so the element addresses handed to the processes stay valid
    // until they have ended.
    std::vector<Seen> seen(n);
    for (int i = 0; i < n; i++) {
        // The list lives for one pass of the loop, while the process made from it may run on after
        // that. Creation must therefore have taken what it needs from the tags by the time it
        // returns.
        struct TagItem tags[] = {{NP_Entry, (Tag)record_entry},
                                 {NP_UserData, (Tag)&seen[i]},
                                 {NP_Name, (Tag) "worker"},
                                 {TAG_DONE, 0}};
        ASSERT_NE(dos()->CreateNewProc(tags), nullptr);
    }
    platform_wait_processes_ended();
    for (auto &s : seen)
        EXPECT_TRUE(s.ran.load());
    EXPECT_EQ(platform_live(PO_Process), 0u);
}

// What a process checks of its own task from its first instruction.
struct SelfCheck {
    // Holds at most 31 characters, fewer than the 47 a task record keeps, so the comparison with
    // the task's own name is never upset by a cut.
    char name[32];
    // Shared by the processes of the test; each adds one if its checks hold.
    std::atomic<int> *complete;
};

// Counts the process only if the three checks hold together, so one incomplete task leaves the
// total short of the number created.
int32 check_own_task(STRPTR, int32, APTR)
{
    struct Task *me = exec()->FindTask(nullptr);
    auto *check = static_cast<SelfCheck *>(me->tc_UserData);
    bool named = me->tc_Node.ln_Name && strcmp(me->tc_Node.ln_Name, check->name) == 0;
    // Looking itself up by name gives the right answer only if no other live task has the same
    // name, which the creator ensures by numbering the names.
    bool listed = exec()->FindTask(check->name) == me;
    bool streams = dos()->Output() != 0 && dos()->Input() != 0;
    if (named && listed && streams)
        check->complete->fetch_add(1);
    return 0;
}

// A process sees its task complete (name, user data, streams, in the task
// list) from its first instruction, with several creators at once.
TEST(Process, SeesItsTaskCompleteFromItsFirstInstruction)
{
    const int creators = 4, each = (int)gthr_test::scaled(50, 5);
    std::atomic<int> complete{0};
    std::vector<SelfCheck> checks(creators * each);
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int c = 0; c < creators; c++) {
        threads.emplace_back([&, c] {
            for (int i = 0; i < each; i++) {
                // Each creator fills its own stretch of the vector, so the threads share no
                // element: with 50 processes each, creator 2 at i = 7 uses checks[107].
                SelfCheck *check = &checks[c * each + i];
                snprintf(check->name, sizeof check->name, "check %d.%d", c, i);
                check->complete = &complete;
                if (!dos()->CreateNewProcTags(NP_Entry, (Tag)check_own_task, NP_Name,
                                              (Tag)check->name, NP_UserData, (Tag)check,
                                              TAG_DONE))
                    failed++;
            }
        });
    }
    // The creators are joined first, so that no process can still be created once the wait for
    // their end begins.
    for (std::thread &t : threads)
        t.join();
    platform_wait_processes_ended();
    // Failed creations are counted apart, so a shortfall in complete can be told from processes
    // that were never made.
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(complete.load(), creators * each);
}

// Copies into the 256-byte buffer of the test below. That is larger than the longest name given,
// 200 characters, so a cut in the result comes from the task record and not from this copy.
int32 copy_own_name(STRPTR, int32, APTR)
{
    struct Task *me = exec()->FindTask(nullptr);
    snprintf(static_cast<char *>(me->tc_UserData), 256, "%s", me->tc_Node.ln_Name);
    return 0;
}

// A process's name is a copy of NP_Name, cut to the record's 47 characters.
TEST(Process, KeepsItsNameCutToTheRecord)
{
    const std::string long_name(200, 'n');
    // The lengths sit around the limit: 47 characters are kept whole, 48 is the first length to
    // lose one, and 200 shows that a much longer name is cut to the same 47.
    const struct {
        std::string given, kept;
    } cases[] = {
        {"", ""},
        {"worker", "worker"},
        {long_name.substr(0, 47), long_name.substr(0, 47)},
        {long_name.substr(0, 48), long_name.substr(0, 47)},
        {long_name, long_name.substr(0, 47)},
    };
    for (const auto &c : cases) {
        // The initial text keeps a process that never wrote apart from one that reported an empty
        // name.
        char seen[256] = "unwritten";
        std::string given = c.given;
        ASSERT_NE(dos()->CreateNewProcTags(NP_Entry, (Tag)copy_own_name, NP_Name,
                                           (Tag)given.c_str(), NP_UserData, (Tag)seen, TAG_DONE),
                  nullptr);
        given.assign(given.size(), '?');  // the process must not read the caller's string
        platform_wait_processes_ended();
        EXPECT_EQ(std::string(seen), c.kept) << "given " << c.given.size() << " characters";
    }
}

// Blocks until Ctrl-F arrives, then adds one to the counter in its user data. A process with this
// entry does not end by itself, so the creator must signal it before waiting for processes to end.
int32 wait_for_start(STRPTR, int32, APTR)
{
    auto *started = static_cast<std::atomic<int> *>(exec()->FindTask(nullptr)->tc_UserData);
    while (!(exec()->Wait(SIGBREAKF_CTRL_F) & SIGBREAKF_CTRL_F)) {
    }
    started->fetch_add(1);
    return 0;
}

TEST(Process, CanBeSignalledAsSoonAsItIsCreated)
{
    std::atomic<int> started{0};
    struct Process *p = dos()->CreateNewProcTags(NP_Entry, (Tag)wait_for_start, NP_UserData,
                                                 (Tag)&started, TAG_DONE);
    ASSERT_NE(p, nullptr);
    // The signal may come before the process has reached its Wait. It must then stay pending on
    // the task; if it were lost, the process would sleep on and the next line would not return.
    exec()->Signal(&p->pr_Task, SIGBREAKF_CTRL_F);
    platform_wait_processes_ended();
    EXPECT_EQ(started.load(), 1);
}

TEST(Process, ReuseHandsTheNewProcessTheEndedOnesAddress)
{
    platform_reuse_process_addresses(TRUE);
    Seen first, second;
    struct Process *a =
        dos()->CreateNewProcTags(NP_Entry, (Tag)record_entry, NP_UserData, (Tag)&first, TAG_DONE);
    platform_wait_processes_ended();
    struct Process *b =
        dos()->CreateNewProcTags(NP_Entry, (Tag)record_entry, NP_UserData, (Tag)&second, TAG_DONE);
    platform_wait_processes_ended();
    // Both processes have ended, so the pointers are compared as addresses only. The two checks
    // after this show that the reused record carries the second process's data and nothing left
    // from the first.
    EXPECT_EQ(a, b);
    EXPECT_EQ(second.user_data, &second);
    EXPECT_EQ(second.self, &b->pr_Task);
    platform_reuse_process_addresses(FALSE);
}

// A process that leaves signals pending and allocated when it ends.
int32 leave_signals_behind(STRPTR, int32, APTR)
{
    struct Task *me = exec()->FindTask(nullptr);
    auto *seen = static_cast<std::atomic<uint32> *>(me->tc_UserData);
    // SetSignal with an empty mask changes nothing and returns the signals now pending. Both
    // readings must come before the calls below, which dirty the task on purpose for whichever
    // process gets the record next.
    seen[0] = exec()->SetSignal(0, 0);
    seen[1] = me->tc_SigAlloc;
    exec()->AllocSignal(20);
    exec()->SetSignal(SIGBREAKF_CTRL_C | (1u << 20), SIGBREAKF_CTRL_C | (1u << 20));
    return 0;
}

// Task records are recycled when processes end: with address reuse off no
// ended process's address comes back however many end, and with it on the
// process at the old address starts as fresh as one at a new address.
TEST(Process, RecycledRecordsKeepEndedAddressesAndStartFresh)
{
    for (bool reuse : {false, true}) {
        SCOPED_TRACE(reuse ? "reuse on" : "reuse off");
        platform_reuse_process_addresses(reuse ? TRUE : FALSE);
        std::set<struct Process *> ended;
        const int n = (int)gthr_test::scaled(50, 5);
        for (int i = 0; i < n; i++) {
            // Starts at ~0u, so that a process that never stored its readings fails the check for
            // 0 pending signals.
            std::atomic<uint32> seen[2] = {~0u, ~0u};
            struct Process *p = dos()->CreateNewProcTags(NP_Entry, (Tag)leave_signals_behind,
                                                         NP_UserData, (Tag)seen, TAG_DONE);
            ASSERT_NE(p, nullptr);
            // Waiting inside the loop means the previous process has ended before the next is
            // created, so with reuse on there is an address to hand back.
            platform_wait_processes_ended();
            EXPECT_EQ(seen[0].load(), 0u) << "signals pending at the start, process " << i;
            EXPECT_EQ(seen[1].load(), SYSTEM_SIGNALS) << "signals allocated at the start, process " << i;
            // insert reports false in second when the address was already in the set. With reuse
            // on, process 0 finds the set empty and gives false, and process 1 meets the address
            // of process 0 and gives true; with reuse off the result must stay false throughout.
            // The set is new for each setting.
            bool again = !ended.insert(p).second;
            EXPECT_EQ(again, reuse && i > 0) << "process " << i << " at " << p;
        }
    }
    platform_reuse_process_addresses(FALSE);
}

// A wave of processes, all alive at once, then all ended.
std::vector<struct Process *> run_wave(int n)
{
    // Exists because wait_for_start needs a counter to add to; its value is not read here. It must
    // outlive the wave, which the wait below guarantees.
    std::atomic<int> started{0};
    std::vector<struct Process *> wave;
    for (int i = 0; i < n; i++) {
        struct Process *p = dos()->CreateNewProcTags(NP_Entry, (Tag)wait_for_start, NP_UserData,
                                                     (Tag)&started, TAG_DONE);
        // A failed creation cuts the wave short, but those already made are still released and
        // waited for. Callers learn of it from the size of the vector, whose pointers all belong
        // to ended processes.
        if (!p)
            break;
        wave.push_back(p);
    }
    for (struct Process *p : wave)
        exec()->Signal(&p->pr_Task, SIGBREAKF_CTRL_F);
    platform_wait_processes_ended();
    return wave;
}

// The records of ended processes give their memory back a page at a time
// while their addresses stay kept from new processes: once the first wave
// has made the bodies, further waves leave the records' memory as it was
// but for the pages still partly in use, where keeping the ended ones would
// have held a whole Process each.
TEST(Process, EndedRecordsGiveTheirMemoryBack)
{
    platform_reuse_process_addresses(FALSE);
    const int n = (int)gthr_test::scaled(200, 2);
    const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    // This wave sets the baseline: memory needed to hold n processes at once is already counted
    // before the measured waves start.
    ASSERT_EQ(run_wave(n).size(), (size_t)n);
    const uint64_t before = platform_task_record_bytes();
    std::set<struct Process *> addresses;
    for (int w = 0; w < 3; w++)
        for (struct Process *p : run_wave(n))
            EXPECT_TRUE(addresses.insert(p).second) << "an ended process's address came back: " << p;
    ASSERT_EQ(addresses.size(), (size_t)(3 * n));
    // Makes sure the bound below can tell the difference. With n = 200 and pages of 4096 bytes,
    // 600 whole records must come to more than 16384 bytes, while the growth allowed is 8192.
    ASSERT_GT(3 * n * sizeof(struct Process), 4 * page);
    EXPECT_LE(platform_task_record_bytes(), before + 2 * page);
}

TEST(Process, CreationFailsOnTheArmedCallAndStartsNothing)
{
    Seen seen;
    platform_fail_call(PS_CreateNewProc, 1);
    EXPECT_EQ(dos()->CreateNewProcTags(NP_Entry, (Tag)record_entry, NP_UserData, (Tag)&seen,
                                       TAG_DONE),
              nullptr);
    // No wait is needed before seen goes out of scope, since no process exists that could write to
    // it.
    EXPECT_EQ(platform_live(PO_Process), 0u);
    EXPECT_FALSE(seen.ran.load());
}

TEST(Dos, DelaySleepsAtLeastItsTicks)
{
    auto start = std::chrono::steady_clock::now();
    dos()->Delay(3);
    // A tick is 20 ms, so 3 ticks give 60 ms. Only the lower bound is checked, because a busy host
    // may wake the thread later.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
    start = std::chrono::steady_clock::now();
    dos()->Delay(1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST(Dos, ClosingAStandardStreamLeavesItsDescriptorOpen)
{
    BPTR out = dos()->Output();
    ASSERT_TRUE(platform_stream_is_open(out));
    dos()->Close(out);
    EXPECT_FALSE(platform_stream_is_open(out));
    // F_GETFD fails with -1 on a closed descriptor, so this shows that host descriptor 1 is still
    // open although the dos stream on it is closed.
    EXPECT_NE(fcntl(1, F_GETFD), -1);
}

TEST(Dos, SelectOutputSwapsTheCurrentStream)
{
    BPTR out = dos()->Output();
    BPTR err = dos()->ErrorOutput();
    EXPECT_EQ(dos()->SelectOutput(err), out);
    EXPECT_EQ(dos()->Output(), err);
    // Puts the original stream back, and the returned value confirms that err was the current one
    // until then.
    EXPECT_EQ(dos()->SelectOutput(out), err);
}

TEST(Dos, OpenOfAMissingFileGivesZero)
{
    EXPECT_EQ(dos()->Open("/nonexistent/dir/file", MODE_OLDFILE), 0);
}

// EXPECT_DEATH runs its statement in a child process and matches the child's error output against
// the pattern, so the misuse does not end the test program itself.
class DosMisuse : public ptest::DeathTest {};

TEST_F(DosMisuse, ClosingAStreamTwice)
{
    BPTR f = dos()->Open("/dev/null", MODE_OLDFILE);
    ASSERT_NE(f, 0);
    dos()->Close(f);
    EXPECT_DEATH(dos()->Close(f), "dos: Close: stream 0x[0-9a-f]+ is already closed");
}

TEST_F(DosMisuse, WritingToAClosedStream)
{
    BPTR f = dos()->Open("/dev/null", MODE_OLDFILE);
    dos()->Close(f);
    EXPECT_DEATH(dos()->FPuts(f, "x"), "dos: FPuts: stream 0x[0-9a-f]+ is closed");
}

// A process whose record's page went back is still seen as ended.
TEST_F(DosMisuse, SignalToAProcessWhoseRecordWentBack)
{
    const int n = (int)gthr_test::scaled(200, 2);
    run_wave(n);
    // Taken from the middle of the second wave, index 100 when n is 200, so that the records made
    // before and after it have ended too. at() throws if the wave was cut short before that index.
    struct Process *ended = run_wave(n).at(n / 2);
    EXPECT_DEATH(exec()->Signal(&ended->pr_Task, SIGF_SINGLE),
                 "exec: Signal: 0x[0-9a-f]+ is not a live task");
}

TEST_F(DosMisuse, ProcessWithoutEntry)
{
    // The list holds another tag, so what is reported is the missing entry and not an empty list.
    EXPECT_DEATH(dos()->CreateNewProcTags(NP_UserData, (Tag)0, TAG_DONE),
                 "dos: CreateNewProc: no NP_Entry in the tag list");
}

}  // namespace
