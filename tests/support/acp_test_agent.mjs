// An ACP agent for the sidecar's tests, on the protocol's own SDK. Prompt words decide what it
// does:
//   "stream"                 answers in two pieces
//   "read PATH"              reads PATH through the client and answers what it got
//   "write PATH TEXT"        writes TEXT to PATH through the client and answers the outcome
//   "permission KIND PATH"   asks permission for a tool call of KIND at PATH, answers the outcome
//   "permission-call JSON"   asks permission for the tool call JSON (one line), answers the outcome
//   "stall"                  waits until cancelled, then asks permission and logs the outcome
//   "crash"                  sends one piece and exits mid-turn
// With ACP_TEST_STATE set, sessions need sign-in: a token file in that folder (written by the
// terminal method: "login" as the first argument reads a code on standard input) or the
// "token" method with ACP_TEST_TOKEN=good in the environment (signed in from the start) or
// ACP_TEST_GRANT=good (signed in once the method ran). ACP_TEST_LOG gets one line per event.
import * as fs from "node:fs";
import * as path from "node:path";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const stateDir = process.env.ACP_TEST_STATE || "";
const tokenFile = stateDir ? path.join(stateDir, "token") : "";
const log = (line) => {
  if (process.env.ACP_TEST_LOG) fs.appendFileSync(process.env.ACP_TEST_LOG, line + "\n");
};

if (process.argv[2] === "login") {
  let input = "";
  process.stdin.on("data", (chunk) => {
    input += chunk;
    if (input.includes("\n")) {
      fs.writeFileSync(tokenFile, input.trim());
      process.exit(0);
    }
  });
} else {
  serve();
}

function signedIn() {
  return !stateDir || fs.existsSync(tokenFile) || process.env.ACP_TEST_TOKEN === "good";
}

function serve() {
  let terminalAuth = false;
  const cancelled = new Map();
  log(`started ${process.pid}`);
  const app = acp
    .agent({ name: "acp-test-agent" })
    .onRequest(acp.methods.agent.initialize, ({ params }) => {
      terminalAuth = params.clientCapabilities?.auth?.terminal === true;
      log(`initialize ${params.protocolVersion} fs=${params.clientCapabilities?.fs?.readTextFile}/${params.clientCapabilities?.fs?.writeTextFile} terminal=${terminalAuth}`);
      const authMethods = [{ id: "token", name: "Token", description: "Sign in with a token" }];
      if (terminalAuth) authMethods.push({ id: "login", name: "Terminal login", type: "terminal", args: ["login"], env: { ACP_LOGIN: "1" } });
      return {
        protocolVersion: 1,
        agentCapabilities: { loadSession: true, auth: { logout: {} } },
        authMethods: stateDir ? authMethods : [],
      };
    })
    .onRequest(acp.methods.agent.authenticate, ({ params }) => {
      log(`authenticate ${params.methodId}`);
      if (params.methodId === "token" && (process.env.ACP_TEST_TOKEN === "good" || process.env.ACP_TEST_GRANT === "good")) {
        fs.writeFileSync(tokenFile, "token");
        return {};
      }
      throw new acp.RequestError(-32603, "the token was refused");
    })
    .onRequest(acp.methods.agent.logout, () => {
      log("logout");
      if (tokenFile) fs.rmSync(tokenFile, { force: true });
      return {};
    })
    .onRequest(acp.methods.agent.session.new, ({ params }) => {
      if (!signedIn()) throw acp.RequestError.authRequired();
      log(`session/new ${params.cwd}`);
      return { sessionId: `s-${Date.now()}-${Math.random().toString(16).slice(2)}` };
    })
    .onRequest(acp.methods.agent.session.load, async ({ params, client }) => {
      log(`session/load ${params.sessionId}`);
      await client.notify(acp.methods.client.session.update, {
        sessionId: params.sessionId,
        update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "OLD REPLY" } },
      });
      return {};
    })
    .onNotification(acp.methods.agent.session.cancel, ({ params }) => {
      log("cancel");
      cancelled.get(params.sessionId)?.();
    })
    .onRequest(acp.methods.agent.session.prompt, async ({ params, client }) => {
      const sessionId = params.sessionId;
      const text = params.prompt.filter((b) => b.type === "text").map((b) => b.text).join("\n");
      const words = text.trim().split(/\s+/).slice(-3);
      const say = (t) =>
        client.notify(acp.methods.client.session.update, {
          sessionId,
          update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: t } },
        });
      const last = text.trim().split("\n").pop().trim();
      const [verb, ...rest] = last.split(" ");
      log(`prompt ${last}`);
      if (verb === "stream") {
        await say("Hello ");
        await say("from the agent");
      } else if (verb === "read") {
        await client.notify(acp.methods.client.session.update, {
          sessionId,
          update: { sessionUpdate: "tool_call", toolCallId: "t1", title: "Read", kind: "read", locations: [{ path: rest[0] }] },
        });
        try {
          const got = await client.request(acp.methods.client.fs.readTextFile, { sessionId, path: rest[0] });
          await say(`read: ${got.content}`);
        } catch (e) {
          await say(`read failed: ${e.message}`);
        }
      } else if (verb === "write") {
        try {
          await client.request(acp.methods.client.fs.writeTextFile, { sessionId, path: rest[0], content: rest.slice(1).join(" ") });
          await say("written");
        } catch (e) {
          await say(`write failed: ${e.message}`);
        }
      } else if (verb === "permission" || verb === "permission-call") {
        const toolCall =
          verb === "permission"
            ? { toolCallId: "p1", title: "Tool", kind: rest[0], locations: rest[1] ? [{ path: rest[1] }] : [] }
            : JSON.parse(rest.join(" "));
        const outcome = await client.request(acp.methods.client.session.requestPermission, {
          sessionId,
          toolCall,
          options: [
            { optionId: "allow", name: "Allow", kind: "allow_once" },
            { optionId: "reject", name: "Reject", kind: "reject_once" },
          ],
        });
        await say(outcome.outcome.outcome === "selected" ? `selected ${outcome.outcome.optionId}` : "cancelled");
      } else if (verb === "stall") {
        await say("waiting");
        await new Promise((resolve) => cancelled.set(sessionId, resolve));
        const outcome = await client.request(acp.methods.client.session.requestPermission, {
          sessionId,
          toolCall: { toolCallId: "p2", title: "Read", kind: "read", locations: [] },
          options: [{ optionId: "allow", name: "Allow", kind: "allow_once" }],
        });
        log(`after cancel: ${outcome.outcome.outcome}`);
        await say("too late");
        return { stopReason: "cancelled" };
      } else if (verb === "crash") {
        await say("partial");
        setTimeout(() => process.exit(3), 20);
        await new Promise(() => {});
      } else {
        await say(`echo: ${words.join(" ")}`);
      }
      return { stopReason: "end_turn" };
    });
  app.connect(acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
}
