// The reference renderer of the manifest template language, for the tests only: Go's
// html/template with the generic function library's map, the data decoded as Go decodes JSON.
// It reads a JSON array of cases on standard input and writes one JSON object a line, in order:
//
//	in:  [{"name": "...", "template": "...", "data": <any JSON>, "now": <unix nanoseconds>}, ...]
//	out: {"name": "...", "ok": true, "out": "<base64>"} or {"name": "...", "ok": false, "err": "..."}
//
// The rendered text goes as base64, so that bytes that are not UTF-8 come through as they are.
//
// "now", when given, fixes the clock of the `now` function, as the engine under test is given
// the same clock. The environment functions are left out, as the engine leaves them out.
package main

import (
	"bufio"
	"bytes"
	"encoding/json"
	"fmt"
	"html/template"
	"os"
	"strconv"
	"time"

	"github.com/Masterminds/sprig"
)

type testCase struct {
	Name     string      `json:"name"`
	Template string      `json:"template"`
	Data     interface{} `json:"data"`
	Now      *int64      `json:"now"`
}

type result struct {
	Name string `json:"name"`
	OK   bool   `json:"ok"`
	Out  []byte `json:"out,omitempty"`
	Err  string `json:"err,omitempty"`
}

// The function map, made once as a renderer would; `now` reads the case's clock when it has one.
var (
	clock *time.Time
	funcs = func() template.FuncMap {
		f := sprig.FuncMap()
		delete(f, "env")
		delete(f, "expandenv")
		f["now"] = func() time.Time {
			if clock != nil {
				return *clock
			}
			return time.Now()
		}
		return f
	}()
)

func render(c testCase) (res result) {
	res.Name = c.Name
	defer func() {
		// A function that panics fails the render, as the template package reports it.
		if r := recover(); r != nil {
			res.OK = false
			res.Out = nil
			res.Err = fmt.Sprint("panic: ", r)
		}
	}()
	clock = nil
	if c.Now != nil {
		fixed := time.Unix(0, *c.Now)
		clock = &fixed
	}
	t, err := template.New("manifest").Funcs(funcs).Parse(c.Template)
	if err != nil {
		return result{Name: c.Name, Err: err.Error()}
	}
	var out bytes.Buffer
	if err := t.Execute(&out, c.Data); err != nil {
		return result{Name: c.Name, Err: err.Error()}
	}
	return result{Name: c.Name, OK: true, Out: out.Bytes()}
}

func main() {
	// -names: the names of every function the templates may call, one a line.
	if len(os.Args) > 1 && os.Args[1] == "-names" {
		for name := range sprig.FuncMap() {
			if name != "env" && name != "expandenv" {
				fmt.Println(name)
			}
		}
		return
	}
	var cases []testCase
	dec := json.NewDecoder(bufio.NewReader(os.Stdin))
	if err := dec.Decode(&cases); err != nil {
		fmt.Fprintln(os.Stderr, "tmplref: reading cases:", err)
		os.Exit(2)
	}
	// -bench ROUNDS: renders every case ROUNDS times, parse included, and prints the time of
	// each round divided by the number of cases, in nanoseconds, one a line.
	if len(os.Args) > 2 && os.Args[1] == "-bench" {
		rounds, err := strconv.Atoi(os.Args[2])
		if err != nil || rounds < 1 {
			fmt.Fprintln(os.Stderr, "tmplref: -bench takes a number of rounds")
			os.Exit(2)
		}
		for r := 0; r < rounds; r++ {
			start := time.Now()
			for _, c := range cases {
				render(c)
			}
			fmt.Println(time.Since(start).Nanoseconds() / int64(len(cases)))
		}
		return
	}
	w := bufio.NewWriter(os.Stdout)
	enc := json.NewEncoder(w)
	enc.SetEscapeHTML(false)
	for _, c := range cases {
		if err := enc.Encode(render(c)); err != nil {
			fmt.Fprintln(os.Stderr, "tmplref: writing:", err)
			os.Exit(2)
		}
	}
	if err := w.Flush(); err != nil {
		os.Exit(2)
	}
}
