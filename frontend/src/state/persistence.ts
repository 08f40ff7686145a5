// Book-keeping of the settings persistence that must not live in the state
// tree: whether the stored settings have been read yet, persists held back
// until then, the order of writes, and secrets that the credential store has
// not (yet) confirmed.
import type { SecretField } from '../bridge/credentials';

export class PersistenceControl {
  /** True once fetchState has ended, successfully or not. */
  readFinished = false;
  /** A persist was asked for before the read ended. */
  heldPersist = false;
  /** Writes of successive persists are chained so they land in issue order. */
  queue: Promise<void> = Promise.resolve();
  /**
   * Plain-text passwords of an old settings file that the credential store
   * did not take: key "<id>/<field>" -> the text the file holds. Until the
   * credential store has them the file keeps them, so nothing is lost.
   */
  readonly unsecuredFileSecrets = new Map<string, string>();
  /**
   * Secrets that could not be read at start ("<id>/<field>"). Their password
   * shows as empty, but the stored secret must not be removed for that.
   */
  readonly unreadSecrets = new Set<string>();

  static key(id: number, field: SecretField): string {
    return `${id}/${field}`;
  }
}
