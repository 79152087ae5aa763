// The plugin under the host's own plugin client library: go-plugin starts the real binary
// with the host's handshake settings, checks its health, and stops it the way the host's
// plugin manager does (Kill: the controller's Shutdown, then at most 2 seconds for the
// process to exit, then SIGKILL).
package gohost

import (
	"bytes"
	"context"
	"os"
	"os/exec"
	"strings"
	"sync"
	"syscall"
	"testing"

	hclog "github.com/hashicorp/go-hclog"
	plugin "github.com/hashicorp/go-plugin"
	"google.golang.org/grpc"
)

// The host's handshake: protocol version 2 and its magic cookie.
func hostHandshake() plugin.HandshakeConfig {
	return plugin.HandshakeConfig{
		ProtocolVersion:  2,
		MagicCookieKey:   "grafana_plugin_type",
		MagicCookieValue: "datasource",
	}
}

// A plugin kind whose client is the bare connection: the test needs nothing but the
// lifecycle.
type connectionPlugin struct{ plugin.Plugin }

func (connectionPlugin) GRPCServer(*plugin.GRPCBroker, *grpc.Server) error { return nil }
func (connectionPlugin) GRPCClient(_ context.Context, _ *plugin.GRPCBroker, conn *grpc.ClientConn) (interface{}, error) {
	return conn, nil
}

// The host's log, kept for the test to read.
type syncBuffer struct {
	mu  sync.Mutex
	buf bytes.Buffer
}

func (b *syncBuffer) Write(p []byte) (int, error) {
	b.mu.Lock()
	defer b.mu.Unlock()
	return b.buf.Write(p)
}

func (b *syncBuffer) String() string {
	b.mu.Lock()
	defer b.mu.Unlock()
	return b.buf.String()
}

func pluginBinary(t *testing.T) string {
	path := os.Getenv("PRAX_GRAFANA_BINARY")
	if path == "" {
		t.Fatal("PRAX_GRAFANA_BINARY must name the plugin executable")
	}
	return path
}

func newClient(t *testing.T, handshake plugin.HandshakeConfig, log *syncBuffer) (*plugin.Client, *exec.Cmd) {
	cmd := exec.Command(pluginBinary(t))
	client := plugin.NewClient(&plugin.ClientConfig{
		HandshakeConfig:  handshake,
		Plugins:          map[string]plugin.Plugin{"datasource": connectionPlugin{}},
		Cmd:              cmd,
		AllowedProtocols: []plugin.Protocol{plugin.ProtocolGRPC},
		Logger:           hclog.New(&hclog.LoggerOptions{Name: "host", Output: log, Level: hclog.Trace}),
	})
	return client, cmd
}

func TestKillStopsThePluginGracefully(t *testing.T) {
	log := &syncBuffer{}
	client, cmd := newClient(t, hostHandshake(), log)
	defer client.Kill()

	rpc, err := client.Client()
	if err != nil {
		t.Fatalf("handshake: %v\nhost log:\n%s", err, log)
	}
	if _, err := rpc.Dispense("datasource"); err != nil {
		t.Fatalf("dispense: %v", err)
	}
	// Ping is grpc.health.v1.Health/Check for "plugin", expecting SERVING.
	if err := rpc.Ping(); err != nil {
		t.Fatalf("ping: %v", err)
	}

	client.Kill()
	if !client.Exited() {
		t.Fatalf("the plugin still runs after Kill\nhost log:\n%s", log)
	}
	// Kill logs this, and kills the process, only when the 2-second window ran out.
	if strings.Contains(log.String(), "plugin failed to exit gracefully") {
		t.Fatalf("the host had to kill the plugin\nhost log:\n%s", log)
	}
	state := cmd.ProcessState
	if state == nil {
		t.Fatal("the plugin was not reaped")
	}
	if status, ok := state.Sys().(syscall.WaitStatus); !ok || !status.Exited() || status.ExitStatus() != 0 {
		t.Fatalf("the plugin ended with %v, not exit status 0\nhost log:\n%s", state, log)
	}
}

func TestAWrongCookieEndsThePluginBeforeTheHandshake(t *testing.T) {
	handshake := hostHandshake()
	handshake.MagicCookieValue = "renderer"
	log := &syncBuffer{}
	client, cmd := newClient(t, handshake, log)
	defer client.Kill()

	_, err := client.Start()
	if err == nil {
		t.Fatal("a plugin started without the host's cookie must not hand over an address")
	}
	// Whichever the library noticed first, the exit or the empty standard output.
	if !strings.Contains(err.Error(), "plugin exited before we could connect") &&
		!strings.Contains(err.Error(), "Unrecognized remote plugin message: \n") {
		t.Fatalf("start: %v\nhost log:\n%s", err, log)
	}
	// Kill returns once the library has reaped the process and read all of its standard
	// error. (Its SIGKILL finds a process that has ended by itself, and changes nothing.)
	client.Kill()
	if state := cmd.ProcessState; state == nil || state.ExitCode() != 1 {
		t.Fatalf("the plugin ended with %v, not exit status 1\nhost log:\n%s", state, log)
	}
	if !strings.Contains(log.String(), "by hand") {
		t.Fatalf("the explanation on standard error did not reach the host's log:\n%s", log)
	}
}
