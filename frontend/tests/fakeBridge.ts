// A stand-in for the host in unit tests: the settings-store plugin over an
// in-memory "file", a credential store, and canned answers for commands.
import type { Bridge } from '../src/bridge/bridge';

export interface Call {
  command: string;
  args: any;
}

type Handler = (args: any) => unknown | Promise<unknown>;

export class FakeBridge implements Bridge {
  file: Record<string, unknown>;
  secrets = new Map<string, string>();
  calls: Call[] = [];
  handlers = new Map<string, Handler>();
  /** Commands that reject with the given text. */
  failing = new Map<string, string>();
  /** While set, every store call waits for this promise. */
  gate: Promise<void> | null = null;
  /** The answer of credential_store_status; undefined: a host without the command. */
  credentialStatus: unknown = undefined;

  constructor(file: Record<string, unknown> = {}) {
    this.file = structuredClone(file);
  }

  async invoke(command: string, args: unknown): Promise<unknown> {
    this.calls.push({ command, args: structuredClone(args) });
    if (this.gate && command.startsWith('plugin:store|')) await this.gate;
    const failure = this.failing.get(command);
    if (failure !== undefined) throw failure;
    const a = args as any;
    switch (command) {
      case 'plugin:store|load':
        return 7;
      case 'plugin:store|set':
        this.file[a.key] = structuredClone(a.value);
        return null;
      case 'plugin:store|entries':
        return Object.entries(structuredClone(this.file));
      case 'credential_store_put':
        this.secrets.set(a.key, a.secret);
        return null;
      case 'credential_store_get':
        return this.secrets.has(a.key) ? this.secrets.get(a.key) : null;
      case 'credential_store_remove':
        this.secrets.delete(a.key);
        return null;
      case 'credential_store_status':
        if (this.credentialStatus === undefined) throw 'Command credential_store_status not found';
        return structuredClone(this.credentialStatus);
    }
    const handler = this.handlers.get(command);
    if (handler) return handler(a);
    // One class read alone: the class of the canned tree, or (a class the
    // run has just added) one without features.
    if (command === 'list_class_features') {
      const tree = this.handlers.get('list_feature_tree');
      const listed = tree ? await tree({ login: a.login }) : [];
      const cls = Array.isArray(listed) ? listed.find((c: any) => c?.id === a.payload) : undefined;
      return cls ? structuredClone(cls) : { id: a.payload, features: [] };
    }
    // A run's destination lock is free unless a test says otherwise.
    if (command === 'lock_destination') return { granted: true };
    if (command === 'unlock_destination') return { held: true };
    throw `unknown command ${command}`;
  }

  callsOf(command: string): Call[] {
    return this.calls.filter((c) => c.command === command);
  }
}

/** A promise with its resolve function, to hold the fake host. */
export function deferred(): { promise: Promise<void>; resolve: () => void } {
  let resolve!: () => void;
  const promise = new Promise<void>((r) => (resolve = r));
  return { promise, resolve };
}

/** Let pending promise callbacks run. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
}
