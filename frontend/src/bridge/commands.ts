// One function per back-end command the page calls. The argument object is
// built at the moment of the call from the entry as it is then, so an entry
// changed while a call is in flight affects only the next call.
import { type Bridge, CommandError, invoke } from './bridge';
import { buildLogin, serverTitle, type ServerFields } from '../state/serverTypes';

export type CommandName =
  | 'check_login'
  | 'list_owners'
  | 'list_srs'
  | 'list_colormaps'
  | 'list_dynamic_colorscales'
  | 'list_feature_tree'
  | 'list_class_features'
  | 'list_moma_tree'
  | 'list_query_filter_summaries'
  | 'get_query_filter'
  | 'add_srs'
  | 'add_feature_class'
  | 'edit_feature_class'
  | 'add_feature'
  | 'edit_feature'
  | 'add_colormap'
  | 'edit_colormap'
  | 'add_dynamic_colorscale'
  | 'edit_dynamic_colorscale'
  | 'add_moma_element'
  | 'add_moma_link'
  | 'release_feature_lock'
  | 'lock_destination'
  | 'unlock_destination';

const NO_PAYLOAD = Symbol('no payload');

/** What a call says instead of logging in without a password. */
export const passwordMissingCallText = (server: ServerFields) => `No login to ${serverTitle(server)}: the password is missing.`;

/**
 * A login without a password would only be refused, and counted by the
 * server as a failed one: an empty password is a password not held, and no
 * call goes out with it.
 */
function loginOf(command: CommandName, server: ServerFields) {
  if (!server.password) throw new CommandError(command, passwordMissingCallText(server));
  return buildLogin(server);
}

/** One-server shape: {login, payload}; `payload` is left out when there is none. */
export async function callOne<T = unknown>(
  bridge: Bridge,
  command: CommandName,
  server: ServerFields,
  payload: unknown = NO_PAYLOAD,
): Promise<T> {
  const args: Record<string, unknown> = { login: loginOf(command, server) };
  if (payload !== NO_PAYLOAD) args.payload = payload;
  return invoke<T>(bridge, command, args);
}

/** Two-server shape of the feature copies: {sourceLogin, targetLogin, payload}. */
export async function callTwo<T = unknown>(
  bridge: Bridge,
  command: 'add_feature' | 'edit_feature',
  source: ServerFields,
  target: ServerFields,
  payload: unknown,
): Promise<T> {
  const args = { sourceLogin: loginOf(command, source), targetLogin: loginOf(command, target), payload };
  return invoke<T>(bridge, command, args);
}

export const checkLogin = (b: Bridge, s: ServerFields) => callOne<null>(b, 'check_login', s);
export const listOwners = (b: Bridge, s: ServerFields) => callOne(b, 'list_owners', s);
export const listSrs = (b: Bridge, s: ServerFields) => callOne(b, 'list_srs', s);
export const listColormaps = (b: Bridge, s: ServerFields) => callOne(b, 'list_colormaps', s);
export const listDynamicColorscales = (b: Bridge, s: ServerFields) => callOne(b, 'list_dynamic_colorscales', s);
export const listFeatureTree = (b: Bridge, s: ServerFields) => callOne(b, 'list_feature_tree', s);
export const listClassFeatures = (b: Bridge, s: ServerFields, classId: number) => callOne(b, 'list_class_features', s, classId);
export const listMomaTree = (b: Bridge, s: ServerFields) => callOne(b, 'list_moma_tree', s);
export const listQueryFilterSummaries = (b: Bridge, s: ServerFields) => callOne(b, 'list_query_filter_summaries', s);
export const getQueryFilter = (b: Bridge, s: ServerFields, id: number) => callOne(b, 'get_query_filter', s, id);
export const releaseFeatureLock = (b: Bridge, s: ServerFields, featureId: number) => callOne<null>(b, 'release_feature_lock', s, featureId);
export const addSrs = (b: Bridge, s: ServerFields, p: unknown) => callOne<number>(b, 'add_srs', s, p);
export const addFeatureClass = (b: Bridge, s: ServerFields, p: unknown) => callOne<number>(b, 'add_feature_class', s, p);
export const editFeatureClass = (b: Bridge, s: ServerFields, p: unknown) => callOne<number>(b, 'edit_feature_class', s, p);
export const addFeature = (b: Bridge, src: ServerFields, dst: ServerFields, p: unknown) =>
  callTwo<number>(b, 'add_feature', src, dst, p);
export const editFeature = (b: Bridge, src: ServerFields, dst: ServerFields, p: unknown) =>
  callTwo<null>(b, 'edit_feature', src, dst, p);
export const addColormap = (b: Bridge, s: ServerFields, p: unknown) => callOne<number>(b, 'add_colormap', s, p);
export const editColormap = (b: Bridge, s: ServerFields, p: unknown) => callOne<null>(b, 'edit_colormap', s, p);
export const addDynamicColorscale = (b: Bridge, s: ServerFields, p: unknown) =>
  callOne<number>(b, 'add_dynamic_colorscale', s, p);
export const editDynamicColorscale = (b: Bridge, s: ServerFields, p: unknown) =>
  callOne<null>(b, 'edit_dynamic_colorscale', s, p);
export const addMomaElement = (b: Bridge, s: ServerFields, p: unknown) => callOne<number>(b, 'add_moma_element', s, p);
export const addMomaLink = (b: Bridge, s: ServerFields, p: unknown) => callOne<number>(b, 'add_moma_link', s, p);

/** What the program answers a run that asks for its destination's lock. */
export type DestinationLock = { granted: true } | { granted: false; waitsFor: string; ahead: number };
export const lockDestination = (b: Bridge, s: ServerFields, run: string, purpose: string) =>
  callOne<DestinationLock>(b, 'lock_destination', s, { run, purpose });
export const unlockDestination = (b: Bridge, s: ServerFields, run: string) =>
  callOne<{ held: boolean }>(b, 'unlock_destination', s, { run });
