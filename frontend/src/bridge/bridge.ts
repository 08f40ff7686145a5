// The page's side of the bridge to its host. The host (the desktop window or
// the loopback test host) puts `window.__FERROX_BRIDGE__` into the page before
// any of our scripts run; everything the page asks of the program goes through
// its one operation, `invoke`.

export interface Bridge {
  invoke(command: string, args: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    __FERROX_BRIDGE__?: Bridge;
  }
}

/** A failed command: the host's failure text, cleaned for display. */
export class CommandError extends Error {
  readonly command: string;
  constructor(command: string, message: string) {
    super(message);
    this.name = 'CommandError';
    this.command = command;
  }
}

/**
 * The program did not answer at all: its host is gone (the program ended, or
 * the connection to its loopback host broke). Whether the command was done
 * is not known.
 */
export class ProgramStoppedError extends Error {
  constructor(detail: string) {
    super(`The program stopped answering (${detail})`);
    this.name = 'ProgramStoppedError';
  }
}

export const MISSING_BRIDGE_TEXT = 'The page is not connected to the program (no command bridge).';

/** Back-end texts may carry NUL characters; the user never sees them. */
export function removeNul(text: string): string {
  return text.replace(/\u0000/g, '');
}

/**
 * Invoke one command. A rejection with a text becomes a `CommandError` whose
 * message is that text without NUL characters; any other failure (of the
 * bridge itself) passes on unchanged. No retries, no texts of our own.
 */
export async function invoke<T = unknown>(bridge: Bridge, command: string, args: unknown): Promise<T> {
  let result: unknown;
  try {
    result = await bridge.invoke(command, args);
  } catch (failure: unknown) {
    if (typeof failure === 'string') throw new CommandError(command, removeNul(failure));
    throw failure;
  }
  return result as T;
}

/** The host's bridge, or one that fails every call when the page runs without a host. */
export function hostBridge(): Bridge {
  const injected = typeof window !== 'undefined' ? window.__FERROX_BRIDGE__ : undefined;
  if (injected && typeof injected.invoke === 'function')
    return {
      // A request that got no answer at all fails as a TypeError of the
      // browser's own words ("Failed to fetch"): the program is gone.
      invoke: (command, args) =>
        injected.invoke(command, args).catch((failure: unknown) => {
          throw failure instanceof TypeError ? new ProgramStoppedError(failure.message) : failure;
        }),
    };
  return {
    invoke: () => Promise.reject(new Error(MISSING_BRIDGE_TEXT)),
  };
}

/** The message of any failure, for showing or recording it. */
export function errorText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === 'string') return removeNul(failure);
  return String(failure);
}
