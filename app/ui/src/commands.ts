// One small function per command of the program, taking the arguments in the
// order the views use them and building the camelCase argument object.

import { callCommand, openChannel } from './bridge';
import type {
  AboutLink,
  AboutView,
  AppState,
  CheckVerdict,
  CofferItem,
  CofferView,
  ConfirmView,
  Measured,
  PreviewAnswer,
  PreviewRow,
  Problem,
  ReaderRow,
  ReceivedContents,
  ReceivedItem,
  ReceiverName,
  RelaySettings,
  StartAtLogin,
  StillOpenView,
  Tick,
} from './types';

const call = callCommand;

export const appState = () => call<AppState>('app_state');
export const appProblem = () => call<Problem | null>('app_problem');
export const dismissAppProblem = () => call<null>('dismiss_app_problem');
export const coffers = () => call<CofferItem[]>('coffers');
export const received = () => call<ReceivedItem[]>('received');
export const startAtLogin = () => call<StartAtLogin>('start_at_login');
export const setStartAtLogin = (on: boolean) => call<null>('set_start_at_login', { on });
export const startAtLoginTold = () => call<null>('start_at_login_told');
export const openAbout = () => call<null>('open_about');
export const localNetworkExplained = () => call<null>('local_network_explained');
export const moveKeys = (later: boolean) => call<null>('move_keys', { later });

export const checkSend = (paths: string[], chosen: string[], cofferId: string | null = null) =>
  call<CheckVerdict[]>('check_send', { paths, chosen, cofferId });

/** Measures a path; `onSoFar` gets the running totals in order while it works. */
export async function measure(path: string, onSoFar: (soFar: Measured) => void): Promise<Measured> {
  const channel = openChannel<Measured>(onSoFar);
  try {
    return await call<Measured>('measure', { path, soFar: channel.ref });
  } finally {
    channel.close();
  }
}

export const send = (name: string, paths: string[]) => call<string>('send', { name, paths });
export const choosePaths = (pick: 'folders' | 'files') => call<string[]>('choose_paths', { pick });
export const coffer = (cofferId: string) => call<CofferView>('coffer', { cofferId });
export const copyLink = (cofferId: string) => call<null>('copy_link', { cofferId });
export const linkPaths = (cofferId: string, paths: string[]) => call<null>('link_paths', { cofferId, paths });
export const showEntry = (cofferId: string, name: string) => call<null>('show_entry', { cofferId, name });
export const removeEntry = (cofferId: string, name: string) => call<null>('remove_entry', { cofferId, name });
export const readers = (cofferId: string) => call<ReaderRow[]>('readers', { cofferId });
export const removeReaders = (cofferId: string, reader: string | null) =>
  call<null>('remove_readers', { cofferId, reader });
export const rename = (cofferId: string, name: string) => call<null>('rename', { cofferId, name });
export const newLink = (cofferId: string) => call<string>('new_link', { cofferId });
export const remove = (cofferId: string) => call<null>('remove', { cofferId });
export const startSharingAgain = (cofferId: string) => call<null>('start_sharing_again', { cofferId });
export const openInFileManager = (cofferId: string) => call<null>('open_in_file_manager', { cofferId });
export const openDialog = (quit: boolean, cofferId: string | null) => call<null>('open_dialog', { quit, cofferId });

export const linkOnClipboard = () => call<string | null>('link_on_clipboard');
export const previewLink = (text: string, parent: string | null) =>
  call<PreviewAnswer>('preview_link', { text, parent });
export const waitForLink = (text: string) => call<string>('wait_for_link', { text });
export const chooseFolder = () => call<string | null>('choose_folder');
export const previewInside = (folder: string) => call<PreviewRow[]>('preview_inside', { folder });
export const previewNeeds = (leftOut: string[]) => call<number>('preview_needs', { leftOut });
export const addReceived = (text: string, folder: string, name: string, leftOut: string[] = []) =>
  call<string>('add_received', { text, folder, name, leftOut });
export const choiceTicks = (leftOut: string[], paths: string[]) => call<Tick[]>('choice_ticks', { leftOut, paths });
export const choiceTick = (leftOut: string[], path: string, on: boolean, siblings: string[]) =>
  call<string[]>('choice_tick', { leftOut, path, on, siblings });

export const receivedContents = (cofferId: string, folder: string | null = null) =>
  call<ReceivedContents>('received_contents', { cofferId, folder });
export const chooseWhatToGet = (cofferId: string, leftOut: string[]) =>
  call<null>('choose_what_to_get', { cofferId, leftOut });
export const pauseReceived = (cofferId: string) => call<null>('pause_received', { cofferId });
export const resumeReceived = (cofferId: string) => call<null>('resume_received', { cofferId });
export const moveReceived = (cofferId: string, into: string) => call<null>('move_received', { cofferId, into });
export const openReceivedFolder = (cofferId: string) => call<null>('open_received_folder', { cofferId });
export const forgetReceivedCoffer = (cofferId: string) => call<null>('forget_received_coffer', { cofferId });
export const receiverName = () => call<ReceiverName>('receiver_name');
export const setReceiverName = (name: string) => call<null>('set_receiver_name', { name });
export const openLocalNetworkSettings = () => call<null>('open_local_network_settings');
export const relays = () => call<RelaySettings | null>('relays');
export const setRelays = (urls: string[], off: boolean) => call<RelaySettings>('set_relays', { urls, off });

export const confirmView = (cofferId: string | null) => call<ConfirmView>('confirm_view', { cofferId });
export const stopSharing = (cofferId: string) => call<null>('stop_sharing', { cofferId });
export const quit = () => call<null>('quit');
export const minimizeMain = () => call<null>('minimize_main');
export const aboutView = () => call<AboutView>('about_view');
export const openAboutLink = (link: AboutLink) => call<null>('open_about_link', { link });
export const stillOpenView = () => call<StillOpenView>('still_open_view');
export const stillOpenOk = () => call<null>('still_open_ok');
