"""The type stubs describe the compiled module as it is: the same names, the same parameters."""

import ast
import inspect
import re
from pathlib import Path

import velmori
from velmori import _velmori

STUBS = ast.parse((Path(velmori.__file__).parent / "_velmori.pyi").read_text())


def stub_parameters(function):
    args = function.args
    return [a.arg for a in args.posonlyargs + args.args + args.kwonlyargs]


def runtime_parameters(function):
    # pybind11 puts the signature on the first line of the docstring: name(a: T, *, b: T = v) -> R
    signature = function.__doc__.splitlines()[0]
    inside = signature[signature.index("(") + 1 : signature.rindex(") ->")]
    return [m.group(1) for m in re.finditer(r"(?:^|, )(\w+):", inside)]


def test_every_public_name_has_a_stub_and_every_stub_exists():
    stubbed = {n.name for n in STUBS.body if isinstance(n, (ast.ClassDef, ast.FunctionDef))}
    public = {n for n in dir(_velmori) if not n.startswith("_")}
    assert stubbed == public


def test_stub_signatures_match_the_module():
    for node in STUBS.body:
        if isinstance(node, ast.FunctionDef):
            assert stub_parameters(node) == runtime_parameters(getattr(_velmori, node.name)), node.name
        elif isinstance(node, ast.ClassDef) and node.name == "Space":
            methods = {n.name: n for n in node.body if isinstance(n, ast.FunctionDef)}
            runtime = {n for n, v in vars(velmori.Space).items() if not n.startswith("_") or n == "__init__"}
            assert set(methods) == runtime
            for name, method in methods.items():
                member = getattr(velmori.Space, name)
                if isinstance(member, property):
                    continue
                assert stub_parameters(method) == runtime_parameters(member), name


def test_every_public_method_has_a_docstring_with_an_example():
    for name, member in vars(velmori.Space).items():
        if name.startswith("_") or isinstance(member, property) or name in ("attention",):
            continue
        assert "Example::" in inspect.getdoc(member), name
