// Book-keeping of the settings persistence that must not live in the state
// tree: whether the stored settings have been read yet, persists held back
// until then, the order of writes, secrets that could not be read, and the
// problem the user was last told about.
import type { SecretField } from '../bridge/credentials';

export class PersistenceControl {
  /** True once fetchState has ended, successfully or not. */
  readFinished = false;
  /** A persist was asked for before the read ended. */
  heldPersist = false;
  /** Writes of successive persists are chained so they land in issue order. */
  queue: Promise<void> = Promise.resolve();
  /**
   * Secrets that could not be read at start ("<id>/<field>"). Their password
   * shows as empty, but the stored secret must not be removed for that.
   */
  readonly unreadSecrets = new Set<string>();
  /**
   * The text of the last failed persist that was shown. The same failure on
   * every later save is not shown again (the notifications would pile up);
   * a persist that succeeds forgets it.
   */
  shownProblem = '';

  static key(id: number, field: SecretField): string {
    return `${id}/${field}`;
  }
}
