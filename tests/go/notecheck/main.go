// notecheck is an independent reader and writer of signed notes for the checkpoint tests.
//
//	notecheck open VERIFIER_KEY   reads a signed note on standard input, opens it under the key, and
//	                              prints the note text, then one "signer NAME" line per verified
//	                              signature; exits 1 with the reason on standard error if it fails.
//	notecheck sign NAME           makes a fresh Ed25519 key named NAME, signs the text on standard
//	                              input with it, and prints the verifier key on one line, then the
//	                              signed note.
package main

import (
	"crypto/rand"
	"fmt"
	"io"
	"os"

	"golang.org/x/mod/sumdb/note"
)

func fail(format string, args ...any) {
	fmt.Fprintf(os.Stderr, "notecheck: "+format+"\n", args...)
	os.Exit(1)
}

func main() {
	if len(os.Args) != 3 {
		fail("usage: notecheck open VERIFIER_KEY | notecheck sign NAME")
	}
	input, err := io.ReadAll(os.Stdin)
	if err != nil {
		fail("reading standard input: %v", err)
	}
	switch os.Args[1] {
	case "open":
		verifier, err := note.NewVerifier(os.Args[2])
		if err != nil {
			fail("verifier key: %v", err)
		}
		opened, err := note.Open(input, note.VerifierList(verifier))
		if err != nil {
			fail("open: %v", err)
		}
		fmt.Print(opened.Text)
		for _, signature := range opened.Sigs {
			fmt.Printf("signer %s\n", signature.Name)
		}
	case "sign":
		skey, vkey, err := note.GenerateKey(rand.Reader, os.Args[2])
		if err != nil {
			fail("generating a key: %v", err)
		}
		signer, err := note.NewSigner(skey)
		if err != nil {
			fail("signer: %v", err)
		}
		signed, err := note.Sign(&note.Note{Text: string(input)}, signer)
		if err != nil {
			fail("sign: %v", err)
		}
		fmt.Println(vkey)
		os.Stdout.Write(signed)
	default:
		fail("unknown mode %q", os.Args[1])
	}
}
