// tlogcheck checks the evidence log's Merkle tree proofs with the Go checksum database's tlog
// package, an implementation independent of ours, for tests/python/test_tlog.py.
//
// It reads one JSON object on stdin:
//
//	{"leaves": ["<hex leaf data>", ...],
//	 "checks": [{"kind": "inclusion", "leaf_data": "<hex>", "index": 3, "size": 8,
//	             "proof": ["<hex>", ...], "root": "<hex>"},
//	            {"kind": "consistency", "old_size": 3, "new_size": 8, "old_root": "<hex>",
//	             "new_root": "<hex>", "proof": ["<hex>", ...]}, ...]}
//
// and writes one JSON object on stdout:
//
//	{"roots": ["<hex root of the first n leaves>" for n = 1 .. len(leaves)],
//	 "inclusion_proofs": [[proof of leaf i in the tree of n leaves, for i < n] for n = 1 ..],
//	 "consistency_proofs": [[proof from size m to size n, for 1 <= m <= n] for n = 1 ..],
//	 "checks": ["" when the check accepts, else its error text, one per check]}
//
// The roots and proofs come from tlog's own stored hashes of the leaves.
package main

import (
	"encoding/hex"
	"encoding/json"
	"fmt"
	"os"

	"golang.org/x/mod/sumdb/tlog"
)

type check struct {
	Kind     string   `json:"kind"`
	LeafData string   `json:"leaf_data"`
	Index    int64    `json:"index"`
	Size     int64    `json:"size"`
	Root     string   `json:"root"`
	OldSize  int64    `json:"old_size"`
	NewSize  int64    `json:"new_size"`
	OldRoot  string   `json:"old_root"`
	NewRoot  string   `json:"new_root"`
	Proof    []string `json:"proof"`
}

type request struct {
	Leaves []string `json:"leaves"`
	Checks []check  `json:"checks"`
}

type response struct {
	Roots             []string     `json:"roots"`
	InclusionProofs   [][][]string `json:"inclusion_proofs"`
	ConsistencyProofs [][][]string `json:"consistency_proofs"`
	Checks            []string     `json:"checks"`
}

func fail(format string, args ...any) {
	fmt.Fprintf(os.Stderr, "tlogcheck: "+format+"\n", args...)
	os.Exit(2)
}

func decode(text string) []byte {
	b, err := hex.DecodeString(text)
	if err != nil {
		fail("bad hex %q: %v", text, err)
	}
	return b
}

// hash reads a hash given in hex; a wrong length becomes an all-zero hash with the error noted, so
// that the check itself reports it.
func hash(text string) (tlog.Hash, error) {
	var h tlog.Hash
	b := decode(text)
	if len(b) != len(h) {
		return h, fmt.Errorf("hash of %d bytes", len(b))
	}
	copy(h[:], b)
	return h, nil
}

func hashes(texts []string) ([]tlog.Hash, error) {
	out := make([]tlog.Hash, len(texts))
	for i, text := range texts {
		h, err := hash(text)
		if err != nil {
			return nil, err
		}
		out[i] = h
	}
	return out, nil
}

func texts(hs []tlog.Hash) []string {
	out := make([]string, len(hs))
	for i, h := range hs {
		out[i] = hex.EncodeToString(h[:])
	}
	return out
}

func run(c check) error {
	proof, err := hashes(c.Proof)
	if err != nil {
		return err
	}
	switch c.Kind {
	case "inclusion":
		root, err := hash(c.Root)
		if err != nil {
			return err
		}
		return tlog.CheckRecord(proof, c.Size, root, c.Index, tlog.RecordHash(decode(c.LeafData)))
	case "consistency":
		oldRoot, err := hash(c.OldRoot)
		if err != nil {
			return err
		}
		newRoot, err := hash(c.NewRoot)
		if err != nil {
			return err
		}
		return tlog.CheckTree(proof, c.NewSize, newRoot, c.OldSize, oldRoot)
	}
	fail("unknown check kind %q", c.Kind)
	return nil
}

func main() {
	var req request
	if err := json.NewDecoder(os.Stdin).Decode(&req); err != nil {
		fail("reading the request: %v", err)
	}
	var stored []tlog.Hash
	reader := tlog.HashReaderFunc(func(indexes []int64) ([]tlog.Hash, error) {
		out := make([]tlog.Hash, len(indexes))
		for i, index := range indexes {
			out[i] = stored[index]
		}
		return out, nil
	})
	var resp response
	for n, leaf := range req.Leaves {
		added, err := tlog.StoredHashes(int64(n), decode(leaf), reader)
		if err != nil {
			fail("storing leaf %d: %v", n, err)
		}
		stored = append(stored, added...)
		size := int64(n + 1)
		root, err := tlog.TreeHash(size, reader)
		if err != nil {
			fail("root of %d leaves: %v", size, err)
		}
		resp.Roots = append(resp.Roots, hex.EncodeToString(root[:]))
		var inclusion, consistency [][]string
		for i := int64(0); i < size; i++ {
			p, err := tlog.ProveRecord(size, i, reader)
			if err != nil {
				fail("proving leaf %d of %d: %v", i, size, err)
			}
			inclusion = append(inclusion, texts(p))
		}
		for m := int64(1); m <= size; m++ {
			p, err := tlog.ProveTree(size, m, reader)
			if err != nil {
				fail("proving size %d in %d: %v", m, size, err)
			}
			consistency = append(consistency, texts(p))
		}
		resp.InclusionProofs = append(resp.InclusionProofs, inclusion)
		resp.ConsistencyProofs = append(resp.ConsistencyProofs, consistency)
	}
	resp.Checks = []string{}
	for _, c := range req.Checks {
		if err := run(c); err != nil {
			resp.Checks = append(resp.Checks, err.Error())
		} else {
			resp.Checks = append(resp.Checks, "")
		}
	}
	if err := json.NewEncoder(os.Stdout).Encode(resp); err != nil {
		fail("writing the response: %v", err)
	}
}
