"""The recipes in docs/ run as written: each Python block is executed on its own."""

import pathlib
import re

import pytest

DOCS = pathlib.Path(__file__).resolve().parents[2] / "docs"
BLOCK = re.compile(r"```python\n(.*?)```", re.S)

RECIPES = [(path.name, n, code) for path in sorted(DOCS.glob("*.md"))
           for n, code in enumerate(BLOCK.findall(path.read_text()), 1)]


def test_the_security_guide_has_recipes():
    assert sum(1 for name, _, _ in RECIPES if name == "security.md") >= 3


@pytest.mark.parametrize("name, number, code", RECIPES, ids=[f"{name}#{n}" for name, n, _ in RECIPES])
def test_recipe_runs(name, number, code, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # recipes that write files write them here
    exec(compile(code, f"{name} block {number}", "exec"), {})
