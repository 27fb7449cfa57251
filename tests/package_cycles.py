#!/usr/bin/env python3
"""Fails when packages include each other in a cycle.

A package is the nearest folder holding a CMakeLists.txt; an edge A -> B is a quoted include in
a source or header of A that names a file of B. Tests, fuzz targets and benchmarks are targets of
their own and are not counted. Usage: package_cycles.py REPO_ROOT [TREE ...]
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
SKIP = re.compile(r'(_test|_fuzz|_bench)\.cpp$')


def package(root, path):
    d = os.path.dirname(path)
    while d and not os.path.exists(os.path.join(root, d, 'CMakeLists.txt')):
        d = os.path.dirname(d)
    return d


def graph(root, trees):
    edges = {}
    for tree in trees:
        for dirpath, _, files in os.walk(os.path.join(root, tree)):
            for f in files:
                if not f.endswith(('.cpp', '.hpp', '.h')) or SKIP.search(f):
                    continue
                path = os.path.relpath(os.path.join(dirpath, f), root)
                a = package(root, path)
                with open(os.path.join(root, path), errors='replace') as fh:
                    text = fh.read()
                for inc in INCLUDE.findall(text):
                    if not os.path.exists(os.path.join(root, inc)):
                        continue
                    b = package(root, inc)
                    if b != a:
                        edges.setdefault(a, {}).setdefault(b, (path, inc))
    return edges


def cycles(edges):
    """Strongly connected components of more than one package (Tarjan)."""
    index, low, stack, on, out = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on.add(v)
        for w in edges.get(v, {}):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                out.append(sorted(comp))

    sys.setrecursionlimit(10000)
    for v in sorted(edges):
        if v not in index:
            visit(v)
    return out


def main():
    root = sys.argv[1]
    trees = sys.argv[2:] or ['core', 'clients']
    edges = graph(root, trees)
    found = cycles(edges)
    for comp in found:
        print('include cycle between packages: ' + ', '.join(comp))
        members = set(comp)
        for a in comp:
            for b, (path, inc) in sorted(edges.get(a, {}).items()):
                if b in members:
                    print(f'  {a} -> {b}: {path} includes "{inc}"')
    if not found:
        count = sum(len(v) for v in edges.values())
        print(f'no include cycles among {len(set(edges) | {b for v in edges.values() for b in v})} packages ({count} edges)')
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())
