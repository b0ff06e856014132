// Where the compute pool's workers run (Linux): a process started on exactly
// as many cores as a pool has threads keeps one worker on each of them, and
// the thread that makes the pool keeps the cores it had (ggml pins it, and
// every thread it starts later would inherit that one core).

#include "backend/backend_modules.h"
#include "common/compute_pool.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

std::set<pid_t> thread_ids() {
    std::set<pid_t> ids;
    DIR * dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return ids;
    }
    for (dirent * e; (e = readdir(dir)) != nullptr;) {
        if (e->d_name[0] != '.') ids.insert((pid_t) std::atoi(e->d_name));
    }
    closedir(dir);
    return ids;
}

std::vector<int> cores_of(pid_t tid) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cores;
    if (sched_getaffinity(tid, sizeof set, &set) == 0) {
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &set)) cores.push_back(c);
        }
    }
    return cores;
}

bool run_on(const std::vector<int> & cores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cores) CPU_SET(c, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

TEST(ComputePool, AProcessOnAsManyCoresAsThreadsKeepsOneWorkerOnEach) {
    load_backends();
    const std::vector<int> start = cores_of(0);
    if (start.size() < 2) {
        GTEST_SKIP() << "needs 2 cores to choose from, has " << start.size();
    }
    const std::vector<int> two = { start[0], start[1] };
    struct Case { const char * name; std::vector<int> cores; bool no_pin; std::vector<int> worker; };
    std::vector<Case> cases = {
        { "2 threads on 2 cores", two, false, { start[0] } },  // ggml gives the caller the last
        { "QOR_NO_PIN", two, true, two },
    };
    if (start.size() >= 3) {
        const std::vector<int> three = { start[0], start[1], start[2] };
        cases.push_back({ "2 threads on 3 cores", three, false, three });
    }
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(run_on(c.cores));
        if (c.no_pin) setenv("QOR_NO_PIN", "1", 1);
        const std::set<pid_t> before = thread_ids();
        ggml_threadpool * pool = make_compute_pool(2, 0);
        if (c.no_pin) unsetenv("QOR_NO_PIN");
        ASSERT_NE(pool, nullptr);
        std::vector<pid_t> workers;
        for (pid_t t : thread_ids()) {
            if (before.count(t) == 0) workers.push_back(t);
        }
        EXPECT_EQ(cores_of(0), c.cores) << "the caller keeps its cores";
        ASSERT_EQ(workers.size(), 1u);
        // a worker pins itself once it runs
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (cores_of(workers[0]) != c.worker && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(cores_of(workers[0]), c.worker);
        free_compute_pool(pool);
    }
    ASSERT_TRUE(run_on(start));
}

} // namespace
