"""The sources of bench/e2e.sh and its longer shapes, each beside rsync.

Loaded by run.py, whose program driver, private sshd and timing it uses.

    tree    N files of 0-16 KiB, 200 a folder, 4 deep: the first copy, then
            one file rewritten in the source until the receiver holds it
    sparse  an 8 GiB file holding 64 MiB of data in 16 runs (rsync with -S)
"""
import glob
import os
import shutil
import random
import subprocess
import sys
import time

run = sys.modules.get("__main__")


def random_file(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run(f"head -c {size} /dev/urandom > '{path}'", shell=True, check=True)


def random_parts(folder, size, part):
    os.makedirs(folder, exist_ok=True)
    subprocess.run(f"head -c {size} /dev/urandom | split -b {part} -a 5 -d - '{folder}/part-'", shell=True,
                   check=True)


def folder_of(i, per_folder, depth):
    """The folder of file `i`: `depth` levels, ten folders a level below the first."""
    k = i // per_folder
    parts = []
    for _ in range(depth - 1):
        parts.append(f"{k % 10}")
        k //= 10
    parts.append(f"d{k:04d}")
    return "/".join(reversed(parts))


def random_tree(root, files, per_folder, size_of, depth):
    """`files` files of `size_of(i)` random bytes, `per_folder` a folder."""
    rnd = random.Random(61)
    pool = os.urandom(1 << 20)
    made = set()
    for i in range(files):
        folder = f"{root}/{folder_of(i, per_folder, depth)}"
        if folder not in made:
            os.makedirs(folder, exist_ok=True)
            made.add(folder)
        size = size_of(i)
        at = rnd.randrange(0, len(pool) - size) if size < len(pool) else 0
        # Each file its own bytes: a prefix of its own number, then a slice of the pool.
        head = i.to_bytes(8, "little")
        with open(f"{folder}/f{i:07d}.bin", "wb") as f:
            f.write((head + pool[at:at + size])[:size])


def publish_alone(program, work, source, files):
    """The first publishing of the tree: its time, the sender's CPU and peak memory."""
    log = os.environ.get("LUMBREL_BENCH_SENDER_LOG")
    sender = run.Program(program, f"{work}/sender", env_extra={"LUMBREL_LOG": log} if log else None)
    try:
        profiles = run.Profiles("TreePublish", {"sender": sender.pid})
        cpu0 = run.own_cpu(sender.pid)
        t0 = time.monotonic()
        run.served_link(sender, source, "Tree", limit_s=3600)
        publish_s = time.monotonic() - t0
        cpu_s = run.own_cpu(sender.pid) - cpu0
        profiles.stop()
        # The files keeper reads the version once it is served: its peak
        # counts too, so the sender is left until it has been idle a while.
        deadline, idle = time.monotonic() + 120, 0
        while idle < 2 and time.monotonic() < deadline:
            before = run.own_cpu(sender.pid)
            time.sleep(0.5)
            idle = idle + 1 if run.own_cpu(sender.pid) - before < 0.05 else 0
        rss = run.peak_rss_mib(sender.pid)
        state_db = db_sizes_mib(sender.home)
    finally:
        sender.quit()
        if log and os.environ.get("LUMBREL_BENCH_PERF"):
            shutil.copy(sender.stderr.name, f"{os.environ['LUMBREL_BENCH_PERF']}/TreePublish-sender.log")
    print(f"e2e_tree_publish_s: {publish_s:.2f}")
    print(f"e2e_tree_publish_cpu_s: {cpu_s:.2f}")
    print(f"e2e_tree_publish_cpu_ms_per_file: {1000 * cpu_s / files:.3f}")
    print(f"e2e_tree_sender_peak_rss_mib: {rss:.0f}")
    print(f"e2e_tree_sender_state_db_mib: {state_db[0]:.1f}")
    print(f"e2e_tree_sender_data_folder_mib: {state_db[1]:.1f}", flush=True)


def db_sizes_mib(home):
    """The state database (with its journal) and the whole data folder, MiB."""
    data = f"{home}/data"
    state = sum(os.path.getsize(f"{data}/{n}") for n in os.listdir(data) if n.startswith("state.sqlite"))
    total = 0
    for at, _, names in os.walk(data):
        for n in names:
            try:
                total += os.lstat(f"{at}/{n}").st_size
            except OSError:
                pass
    return state / 2**20, total / 2**20


def stamp_of(path):
    """What changes when a file is written again or replaced; None when it is not there."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    return st.st_ino, st.st_mtime_ns, st.st_size


def lo_bytes():
    """Bytes sent on the bench's own lo: /sys shows the machine's namespace, /proc/self this one's."""
    with open("/proc/self/net/dev") as f:
        for line in f:
            name, _, counts = line.partition(":")
            if name.strip() == "lo":
                return int(counts.split()[8])
    return 0


def tree(program, sshd, work, files, publish_only=False):
    """The first copy of a large tree, then one changed file, beside rsync.
    `publish_only`: the sender alone, until the tree is shared with a link."""
    source, dest, rdest = f"{work}/src/Tree", f"{work}/dest", f"{work}/rsync_dest"
    sizes = random.Random(64)
    size_list = [sizes.randrange(0, 16385) for _ in range(files)]
    random_tree(source, files, 200, lambda i: size_list[i], depth=4)
    print(f"files_tree: {files}", flush=True)
    run.into_page_cache(source)
    if publish_only:
        publish_alone(program, work, source, files)
        return
    changed = f"{source}/{folder_of(files // 2, 200, 4)}/f{files // 2:07d}.bin"
    new_bytes = os.urandom(max(size_list[files // 2], 1))

    sender = run.Program(program, f"{work}/sender")
    try:
        t0 = time.monotonic()
        # Its pass gives way while other programs use the disk: it may take long.
        link = run.served_link(sender, source, "Tree", limit_s=3600)
        publish_s = time.monotonic() - t0
        print(f"e2e_tree_publish_s: {publish_s:.2f}", flush=True)

        def change(receiver, coffer):
            # The receiver follows the coffer: the clock runs from the write
            # until its copy holds the new bytes.
            place = f"{dest}/{os.path.relpath(changed, source)}"
            profiles = run.Profiles("TreeChange", {"receiver": receiver.pid, "sender": sender.pid})
            r0, s0, lo0 = run.own_cpu(receiver.pid), run.own_cpu(sender.pid), lo_bytes()
            latest = glob.glob(f"{sender.home}/data/cache/*/latest-manifest.blob")
            before = stamp_of(latest[0]) if latest else None
            published = None
            t0 = time.monotonic()
            with open(changed, "wb") as f:
                f.write(new_bytes)
            deadline = t0 + 900
            while time.monotonic() < deadline:
                if published is None and latest and stamp_of(latest[0]) != before:
                    published = time.monotonic() - t0
                try:
                    with open(place, "rb") as f:
                        if f.read() == new_bytes:
                            break
                except OSError:
                    pass
                time.sleep(0.02)
            else:
                run.fail("the changed file did not reach the receiver within 900 s")
            seconds = time.monotonic() - t0
            profiles.stop()
            if os.environ.get("LUMBREL_BENCH_PERF"):
                for side, program in (("receiver", receiver), ("sender", sender)):
                    program.stderr.flush()
                    shutil.copy(program.stderr.name, f"{os.environ['LUMBREL_BENCH_PERF']}/TreeChange-{side}.log")
            return {"s": seconds, "published_s": seconds if published is None else published,
                    "receiver_cpu_s": run.own_cpu(receiver.pid) - r0,
                    "sender_cpu_s": run.own_cpu(sender.pid) - s0, "wire_bytes": lo_bytes() - lo0,
                    "receiver_db": db_sizes_mib(receiver.home)}

        ours = run.timed_ours(program, sender, link, source, dest, work, "Tree", after=change)
        sender_rss = run.peak_rss_mib(sender.pid)
        sender_db = db_sizes_mib(sender.home)
    finally:
        sender.quit()
    run.remove_tree(dest)
    # rsync: the first copy, then the same change brought over by its rescan.
    with open(changed, "wb") as f:
        f.write(os.urandom(len(new_bytes)))
    rsync = run.timed_peer(sshd, run.rsync_argv(sshd, source, rdest), source, rdest, work, keep=True)
    with open(changed, "wb") as f:
        f.write(os.urandom(len(new_bytes)))
    rsync_change = run.timed_peer(sshd, run.rsync_argv(sshd, source, rdest), source, rdest, work)
    load = run.load_average()

    c = ours["extra"]
    work_s = max(c["s"] - 3.0, 0.001)  # less the watcher's fixed debounce and settle
    print(f"e2e_tree_s: {ours['s']:.2f}")
    print(f"rsync_tree_s: {rsync['s']:.2f}")
    print(f"e2e_tree_ratio: {rsync['s'] / ours['s']:.2f}")
    print(f"e2e_tree_cpu_ratio: {rsync['cpu_s'] / ours['cpu_s']:.2f}")
    print(f"e2e_tree_receiver_cpu_s: {ours['receiver_cpu_s']:.2f}")
    print(f"e2e_tree_sender_cpu_s: {ours['sender_cpu_s']:.2f}")
    print(f"rsync_tree_cpu_s: {rsync['cpu_s']:.2f}")
    print(f"e2e_tree_receiver_cpu_ms_per_file: {1000 * ours['receiver_cpu_s'] / files:.3f}")
    print(f"e2e_tree_sender_cpu_ms_per_file: {1000 * ours['sender_cpu_s'] / files:.3f}")
    print(f"e2e_tree_receiver_peak_rss_mib: {ours['receiver_rss_mib']:.0f}")
    print(f"e2e_tree_sender_peak_rss_mib: {sender_rss:.0f}")
    print(f"e2e_tree_receiver_state_db_mib: {c['receiver_db'][0]:.1f}")
    print(f"e2e_tree_receiver_data_folder_mib: {c['receiver_db'][1]:.1f}")
    print(f"e2e_tree_sender_state_db_mib: {sender_db[0]:.1f}")
    print(f"e2e_tree_sender_data_folder_mib: {sender_db[1]:.1f}")
    print(f"e2e_tree_change_s: {c['s']:.2f}")
    print(f"e2e_tree_change_work_s: {work_s:.2f}")
    # The sender's part (the fixed 3 s included), then the receiver's: its
    # wait for its next look at the owner's record (15 s apart), and its round.
    print(f"e2e_tree_change_published_s: {c['published_s']:.2f}")
    print(f"e2e_tree_change_after_publish_s: {c['s'] - c['published_s']:.2f}")
    print(f"rsync_tree_change_s: {rsync_change['s']:.2f}")
    print(f"e2e_tree_change_ratio: {rsync_change['s'] / work_s:.2f}")
    print(f"e2e_tree_change_wire_bytes: {c['wire_bytes']}")
    print(f"e2e_tree_change_cpu_s: {c['receiver_cpu_s'] + c['sender_cpu_s']:.2f}")
    print(f"e2e_tree_change_receiver_cpu_s: {c['receiver_cpu_s']:.2f}")
    print(f"e2e_tree_change_sender_cpu_s: {c['sender_cpu_s']:.2f}")
    print(f"rsync_tree_change_cpu_s: {rsync_change['cpu_s']:.2f}")
    print(f"load_average_tree: {load:.2f}")


SPARSE_SIZE = 8 << 30
SPARSE_RUNS = 16
SPARSE_RUN = 4 << 20  # 64 MiB of data in all


def make_sparse(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(SPARSE_SIZE)
        for i in range(SPARSE_RUNS):
            f.seek(i * (SPARSE_SIZE // SPARSE_RUNS) + 12345)
            f.write(os.urandom(SPARSE_RUN))


def allocated_mib(path):
    return os.stat(path).st_blocks * 512 / 2**20


def sparse(program, sshd, work):
    """An 8 GiB file of 64 MiB data: time, and what the receiver allocated and wrote."""
    source, dest, rdest = f"{work}/src/Sparse", f"{work}/dest", f"{work}/rsync_dest"
    make_sparse(f"{source}/sparse.bin")
    print(f"sparse_source_allocated_mib: {allocated_mib(f'{source}/sparse.bin'):.0f}", flush=True)
    sender = run.Program(program, f"{work}/sender")
    try:
        t0 = time.monotonic()
        link = run.served_link(sender, source, "Sparse")
        print(f"e2e_sparse_publish_s: {time.monotonic() - t0:.2f}", flush=True)
        ours = run.timed_ours(program, sender, link, source, dest, work, "Sparse",
                              after=lambda receiver, coffer: allocated_mib(f"{dest}/sparse.bin"))
    finally:
        sender.quit()
    run.remove_tree(dest)
    rsync = run.timed_peer(sshd, run.rsync_argv(sshd, source, rdest, "-S"), source, rdest, work, keep=True)
    rsync_allocated = allocated_mib(f"{rdest}/sparse.bin")
    run.remove_tree(rdest)
    print(f"e2e_sparse_s: {ours['s']:.2f}")
    print(f"rsync_sparse_s: {rsync['s']:.2f}")
    print(f"e2e_sparse_ratio: {rsync['s'] / ours['s']:.2f}")
    print(f"e2e_sparse_allocated_mib: {ours['extra']:.0f}")
    print(f"rsync_sparse_allocated_mib: {rsync_allocated:.0f}")
    print(f"e2e_sparse_disk_written_mib: {ours['disk_mib']:.0f}")
    print(f"rsync_sparse_disk_written_mib: {rsync['disk_mib']:.0f}")
    print(f"e2e_sparse_cpu_s: {ours['cpu_s']:.2f}")
    print(f"rsync_sparse_cpu_s: {rsync['cpu_s']:.2f}")
    print(f"load_average_sparse: {run.load_average():.2f}")
