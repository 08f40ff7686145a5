// go_grpc_peer: the echo service of tools/grpc-peer on grpc-go, a second
// independent server for the transport tests and benchmarks. Its server
// runs each call on a goroutine of its own connection reader rather than
// on a pool of polling threads, so a client's figures against both peers
// tell the client's cost from one server's threading.
//
//	go_grpc_peer [--port N] [--tls-cert PEM --tls-key PEM]
//
// Listens on 127.0.0.1 (port 0 = a free port), plaintext unless a
// certificate and key are given, and prints "listening on 127.0.0.1:PORT"
// once it accepts calls. SIGTERM or SIGINT stop it. The messages are those
// of tools/grpc-peer/proto/echo.proto, read and written field by field,
// so no generated code is needed: payload, reply_size, reply_count,
// fail_code, fail_message, fail_after, reply_headers, reply_trailers,
// delay_ms and report_messages mean what they mean there, and a client
// stream ends with the same "client-stream-end messages=N bytes=B
// end=half-closed|cancelled|server-status" line on stdout.
package main

import (
	"context"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"os/signal"
	"strings"
	"sync"
	"syscall"
	"time"

	"google.golang.org/grpc"
	"google.golang.org/grpc/codes"
	"google.golang.org/grpc/credentials"
	"google.golang.org/grpc/metadata"
	"google.golang.org/grpc/status"
	"google.golang.org/protobuf/encoding/protowire"
)

// rawCodec hands messages over as their wire bytes.
type rawCodec struct{}

func (rawCodec) Marshal(v interface{}) ([]byte, error) { return *(v.(*[]byte)), nil }
func (rawCodec) Unmarshal(data []byte, v interface{}) error {
	*(v.(*[]byte)) = append([]byte(nil), data...)
	return nil
}
func (rawCodec) Name() string   { return "proto" }
func (rawCodec) String() string { return "proto" }

type echoRequest struct {
	payload       []byte
	replySize     uint64
	replyCount    uint32
	failCode      int32
	failMessage   string
	failAfter     uint32
	replyHeaders  []string
	replyTrailers []string
	delayMs       uint32
	report        bool
}

func parseRequest(b []byte) (echoRequest, error) {
	var r echoRequest
	for len(b) > 0 {
		num, typ, n := protowire.ConsumeTag(b)
		if n < 0 {
			return r, protowire.ParseError(n)
		}
		b = b[n:]
		switch {
		case typ == protowire.BytesType:
			v, m := protowire.ConsumeBytes(b)
			if m < 0 {
				return r, protowire.ParseError(m)
			}
			switch num {
			case 1:
				r.payload = v
			case 5:
				r.failMessage = string(v)
			case 7:
				r.replyHeaders = append(r.replyHeaders, string(v))
			case 8:
				r.replyTrailers = append(r.replyTrailers, string(v))
			}
			b = b[m:]
		case typ == protowire.VarintType:
			v, m := protowire.ConsumeVarint(b)
			if m < 0 {
				return r, protowire.ParseError(m)
			}
			switch num {
			case 2:
				r.replySize = v
			case 3:
				r.replyCount = uint32(v)
			case 4:
				r.failCode = int32(v)
			case 6:
				r.failAfter = uint32(v)
			case 9:
				r.delayMs = uint32(v)
			case 10:
				r.report = v != 0
			}
			b = b[m:]
		default:
			m := protowire.ConsumeFieldValue(num, typ, b)
			if m < 0 {
				return r, protowire.ParseError(m)
			}
			b = b[m:]
		}
	}
	return r, nil
}

// payloadOf: the request's payload, or reply_size bytes holding i % 251 at
// position i.
func payloadOf(r *echoRequest) []byte {
	if r.replySize == 0 {
		return r.payload
	}
	out := make([]byte, r.replySize)
	for i := range out {
		out[i] = byte(i % 251)
	}
	return out
}

// reply encodes an EchoReply: payload, the request metadata the server saw
// (only when given), and the counts of a client stream.
func reply(payload []byte, seen []string, messages, bytes uint64) []byte {
	out := make([]byte, 0, len(payload)+32)
	if len(payload) > 0 {
		out = protowire.AppendTag(out, 1, protowire.BytesType)
		out = protowire.AppendBytes(out, payload)
	}
	for _, s := range seen {
		out = protowire.AppendTag(out, 2, protowire.BytesType)
		out = protowire.AppendString(out, s)
	}
	if messages > 0 {
		out = protowire.AppendTag(out, 3, protowire.VarintType)
		out = protowire.AppendVarint(out, messages)
	}
	if bytes > 0 {
		out = protowire.AppendTag(out, 4, protowire.VarintType)
		out = protowire.AppendVarint(out, bytes)
	}
	return out
}

var stdoutMu sync.Mutex

func say(line string) {
	stdoutMu.Lock()
	defer stdoutMu.Unlock()
	fmt.Println(line)
	os.Stdout.Sync()
}

func pause(r *echoRequest) {
	if r.delayMs > 0 {
		time.Sleep(time.Duration(r.delayMs) * time.Millisecond)
	}
}

func failure(r *echoRequest) error { return status.Error(codes.Code(r.failCode), r.failMessage) }

func pairs(list []string) metadata.MD {
	md := metadata.MD{}
	for _, p := range list {
		k, v, _ := strings.Cut(p, "=")
		md.Append(k, v)
	}
	return md
}

// prepare sets the reply headers and trailers the request asks for and
// returns the request metadata as "key=value" lines.
func prepare(ctx context.Context, r *echoRequest) ([]string, error) {
	var seen []string
	if md, ok := metadata.FromIncomingContext(ctx); ok {
		for k, vs := range md {
			if strings.HasPrefix(k, ":") {
				continue
			}
			for _, v := range vs {
				seen = append(seen, k+"="+v)
			}
		}
	}
	if len(r.replyHeaders) > 0 {
		if err := grpc.SetHeader(ctx, pairs(r.replyHeaders)); err != nil {
			return nil, err
		}
	}
	if len(r.replyTrailers) > 0 {
		if err := grpc.SetTrailer(ctx, pairs(r.replyTrailers)); err != nil {
			return nil, err
		}
	}
	return seen, nil
}

func unary(_ interface{}, ctx context.Context, dec func(interface{}) error, _ grpc.UnaryServerInterceptor) (interface{}, error) {
	var in []byte
	if err := dec(&in); err != nil {
		return nil, err
	}
	r, err := parseRequest(in)
	if err != nil {
		return nil, status.Error(codes.InvalidArgument, err.Error())
	}
	seen, err := prepare(ctx, &r)
	if err != nil {
		return nil, err
	}
	pause(&r)
	if r.failCode != 0 {
		return nil, failure(&r)
	}
	out := reply(payloadOf(&r), seen, 0, 0)
	return &out, nil
}

func serverStream(_ interface{}, stream grpc.ServerStream) error {
	var in []byte
	if err := stream.RecvMsg(&in); err != nil {
		return err
	}
	r, err := parseRequest(in)
	if err != nil {
		return status.Error(codes.InvalidArgument, err.Error())
	}
	seen, err := prepare(stream.Context(), &r)
	if err != nil {
		return err
	}
	payload := payloadOf(&r)
	plain := reply(payload, nil, 0, 0)
	for i := uint32(0); i < r.replyCount; i++ {
		if r.failCode != 0 && i == r.failAfter {
			return failure(&r)
		}
		pause(&r)
		out := plain
		if i == 0 {
			out = reply(payload, seen, 0, 0)
		}
		if err := stream.SendMsg(&out); err != nil {
			return status.Error(codes.Canceled, "client went away")
		}
	}
	pause(&r)
	if r.failCode != 0 {
		return failure(&r)
	}
	return nil
}

func clientStream(_ interface{}, stream grpc.ServerStream) error {
	var first echoRequest
	var seen []string
	var messages, bytes uint64
	end := "half-closed"
	var early error
	for {
		var in []byte
		err := stream.RecvMsg(&in)
		if errors.Is(err, io.EOF) {
			break
		}
		if err != nil {
			end = "cancelled"
			early = status.Error(codes.Canceled, "client reset the stream")
			break
		}
		r, err := parseRequest(in)
		if err != nil {
			return status.Error(codes.InvalidArgument, err.Error())
		}
		if messages == 0 {
			first = r
			if seen, err = prepare(stream.Context(), &first); err != nil {
				return err
			}
		}
		messages++
		bytes += uint64(len(r.payload))
		if first.report {
			say(fmt.Sprintf("client-stream-message messages=%d", messages))
		}
		// The first message's options decide; a failure after N messages
		// answers while the client may still be sending.
		if first.failCode != 0 && messages >= uint64(first.failAfter) {
			end = "server-status"
			early = failure(&first)
			break
		}
	}
	say(fmt.Sprintf("client-stream-end messages=%d bytes=%d end=%s", messages, bytes, end))
	if early != nil {
		return early
	}
	pause(&first)
	if first.failCode != 0 {
		return failure(&first)
	}
	out := reply(payloadOf(&first), seen, messages, bytes)
	return stream.SendMsg(&out)
}

var service = grpc.ServiceDesc{
	ServiceName: "EchoService",
	HandlerType: (*interface{})(nil),
	Methods:     []grpc.MethodDesc{{MethodName: "Unary", Handler: unary}},
	Streams: []grpc.StreamDesc{
		{StreamName: "ServerStream", Handler: serverStream, ServerStreams: true},
		{StreamName: "ClientStream", Handler: clientStream, ClientStreams: true},
	},
}

func main() {
	port := flag.Int("port", 0, "port to listen on (0: a free port)")
	cert := flag.String("tls-cert", "", "server certificate (PEM)")
	key := flag.String("tls-key", "", "server key (PEM)")
	flag.Parse()
	if (*cert == "") != (*key == "") {
		fmt.Fprintln(os.Stderr, "go_grpc_peer: --tls-cert and --tls-key go together")
		os.Exit(2)
	}
	opts := []grpc.ServerOption{
		grpc.CustomCodec(rawCodec{}),
		grpc.MaxRecvMsgSize(1 << 30),
		grpc.MaxSendMsgSize(1 << 30),
	}
	if *cert != "" {
		creds, err := credentials.NewServerTLSFromFile(*cert, *key)
		if err != nil {
			fmt.Fprintln(os.Stderr, "go_grpc_peer:", err)
			os.Exit(2)
		}
		opts = append(opts, grpc.Creds(creds))
	}
	listener, err := net.Listen("tcp", fmt.Sprintf("127.0.0.1:%d", *port))
	if err != nil {
		fmt.Fprintln(os.Stderr, "go_grpc_peer:", err)
		os.Exit(1)
	}
	server := grpc.NewServer(opts...)
	server.RegisterService(&service, struct{}{})
	stop := make(chan os.Signal, 1)
	signal.Notify(stop, syscall.SIGTERM, syscall.SIGINT)
	go func() {
		<-stop
		server.Stop()
	}()
	say("listening on " + listener.Addr().String())
	if err := server.Serve(listener); err != nil && !errors.Is(err, grpc.ErrServerStopped) {
		fmt.Fprintln(os.Stderr, "go_grpc_peer:", err)
		os.Exit(1)
	}
}
