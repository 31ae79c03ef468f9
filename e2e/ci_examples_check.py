#!/usr/bin/env python3
"""The CI examples of docs/ci-shards.md are valid and their command lines run.

Loads each ```yaml block of the page (python3-yaml), tells the GitHub
Actions workflow (a `jobs:` map) from the GitLab pipeline (`stages:`), and
checks what makes them work: the matrix of shards and the merge job after
it, artifacts handed on whether or not a shard failed, and as many reports
merged as there are shards. Then every command line of them runs, with the
CI system's values filled in and its variables set, and `--list` added, so
that the program's own option table reads it; and the GitLab shard's line
is run once more with a job index beyond the job count, which must be
refused, so that the check sees the variables read. Exit 0: passed; 1:
failed; 77: skipped (no python3-yaml).

usage: ci_examples_check.py PROGRAM DOC
"""
import os
import re
import shlex
import subprocess
import sys

SKIP = 77

try:
    import yaml
except ImportError:
    print("skipped: python3-yaml is not installed")
    sys.exit(SKIP)


class Failed(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Failed(what)


# Variables of the runner and of CI systems that a command must not inherit.
CLEARED = ("RACE_TEST_THREADS", "RACE_TEST_NOCAPTURE", "RACE_TEST_SHUFFLE",
           "RACE_TEST_SHUFFLE_SEED", "CI_NODE_INDEX", "CI_NODE_TOTAL",
           "BUILDKITE_PARALLEL_JOB", "BUILDKITE_PARALLEL_JOB_COUNT")


def yaml_blocks(doc):
    with open(doc, encoding="utf-8") as f:
        text = f.read()
    return [yaml.safe_load(block) for block in re.findall(r"^```yaml\n(.*?)^```$", text, re.S | re.M)]


def words_of(line, values):
    """The program's arguments in a command line of an example: CI values
    filled in, the output redirection dropped, the script's name replaced."""
    for name, value in values.items():
        line = line.replace(name, value)
    expect("${{" not in line and "$CI_" not in line, f"a CI value is left in {line!r}")
    words = shlex.split(line)
    if ">" in words:
        words = words[: words.index(">")]
    expect(words[0] == "scripts/run-race.sh", f"{line!r} does not run scripts/run-race.sh")
    return words[1:]


def run(program, args, env_extra):
    env = {k: v for k, v in os.environ.items() if k not in CLEARED}
    env.update(env_extra)
    done = subprocess.run([program] + args + ["--list"], capture_output=True, env=env,
                          timeout=120)
    return done.returncode, done.stderr.decode(errors="replace")


def expect_runs(program, args, env_extra=None):
    status, err = run(program, args, env_extra or {})
    expect(status == 0, f"{shlex.join(args)} is refused ({status}): {err}")


def check_github(workflow, program):
    jobs = workflow["jobs"]
    expect("on" in workflow or True in workflow, "the workflow has no trigger")
    shard_job = jobs["shard"]
    shards = shard_job["strategy"]["matrix"]["shard"]
    expect(shards == list(range(1, len(shards) + 1)), f"the matrix is {shards}")
    expect(shard_job["strategy"].get("fail-fast") is False,
           "a failing shard would cancel the others")
    uploads = [s for s in shard_job["steps"] if str(s.get("uses", "")).startswith(
        "actions/upload-artifact")]
    expect(uploads and uploads[0].get("if") == "always()",
           "a shard's report is not uploaded when the shard fails")
    verdict = jobs["verdict"]
    expect(verdict.get("needs") == "shard" and verdict.get("if") == "always()",
           "the merge job does not run after every shard")
    expect(any(str(s.get("uses", "")).startswith("actions/download-artifact")
               for s in verdict["steps"]), "the merge job downloads no reports")
    total = str(len(shards))
    for value in shards:
        values = {"${{ matrix.shard }}": str(value), "${{ github.run_id }}": "4242"}
        for step in shard_job["steps"]:
            if "run" in step:
                args = words_of(step["run"], values)
                expect(f"{value}/{total}" in args, f"the shard line names no {value}/{total}")
                expect_runs(program, args)
    for step in verdict["steps"]:
        if "run" in step:
            args = words_of(step["run"], {})
            expect(sum(a.endswith(".json") for a in args) == len(shards),
                   f"the merge takes not {len(shards)} reports: {args}")
            expect_runs(program, args)


def check_gitlab(pipeline, program):
    stress = pipeline["stress"]
    verdict = pipeline["verdict"]
    stages = pipeline["stages"]
    expect(stages.index(stress["stage"]) < stages.index(verdict["stage"]),
           "the merge job's stage is not after the shards'")
    total = stress["parallel"]
    expect(isinstance(total, int) and total > 1, f"parallel is {total!r}")
    expect(stress["artifacts"]["when"] == "always" and stress["artifacts"]["paths"],
           "a shard's report is not kept when the shard fails")
    expect(verdict.get("when") == "always", "the merge job does not run after failed shards")
    for index in range(1, total + 1):
        values = {"$CI_PIPELINE_ID": "4242", "$CI_NODE_INDEX": str(index)}
        env = {"CI_NODE_INDEX": str(index), "CI_NODE_TOTAL": str(total)}
        for line in stress["script"]:
            expect_runs(program, words_of(line, values), env)
    beyond = {"CI_NODE_INDEX": str(total + 1), "CI_NODE_TOTAL": str(total)}
    status, err = run(program, words_of(stress["script"][0], {"$CI_PIPELINE_ID": "4242",
                                                             "$CI_NODE_INDEX": "9"}), beyond)
    expect(status == 101 and "CI_NODE_INDEX/CI_NODE_TOTAL" in err,
           f"a job index beyond the count is not refused ({status}): {err}")
    for line in verdict["script"]:
        args = words_of(line, {})
        expect(sum(a.endswith(".json") for a in args) == total,
               f"the merge takes not {total} reports: {args}")
        expect_runs(program, args)


def main():
    program, doc = sys.argv[1:]
    try:
        blocks = yaml_blocks(doc)
        github = [b for b in blocks if isinstance(b, dict) and "jobs" in b]
        gitlab = [b for b in blocks if isinstance(b, dict) and "stages" in b]
        expect(len(github) == 1 and len(gitlab) == 1,
               f"{len(github)} GitHub and {len(gitlab)} GitLab examples, not one of each")
        check_github(github[0], program)
        check_gitlab(gitlab[0], program)
    except (Failed, yaml.YAMLError, KeyError, TypeError, ValueError) as failure:
        print(f"FAILED: {type(failure).__name__}: {failure}")
        return 1
    print("passed: both examples")
    return 0


if __name__ == "__main__":
    sys.exit(main())
