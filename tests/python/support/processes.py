"""Child processes whose memory a test bounds and measures."""

import os
import resource
import subprocess


def run_with_memory(argv, *, tmp_path, limit=1 << 30, env=None):
    """Runs argv in a process held to limit bytes of memory; returns its exit status, its output
    (standard output and error together) and the most memory it ever held (ru_maxrss, in bytes)."""
    env = dict(os.environ if env is None else env)
    # AddressSanitizer reserves terabytes of address space, so under it the limit is its own.
    sanitized = "asan" in env.get("LD_PRELOAD", "")
    if sanitized:
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), f"hard_rss_limit_mb={limit >> 20}"]))

    def held_to_limit():
        if not sanitized:
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    output = tmp_path / "output"
    with open(output, "wb") as out:
        child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, env=env,
                                 preexec_fn=held_to_limit)
        _, status, usage = os.wait4(child.pid, 0)
    return os.waitstatus_to_exitcode(status), output.read_text(errors="replace"), usage.ru_maxrss * 1024
